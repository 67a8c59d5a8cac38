#!/usr/bin/python3
"""Prints each of its arguments between brackets, one a line."""
import sys

for a in sys.argv[1:]:
    print("[%s]" % a)
