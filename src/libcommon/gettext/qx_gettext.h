// The message catalogue: user-visible texts translated through GNU gettext
// ".mo" files, read by our own reader.
//
// A text domain is bound to a folder; a lookup finds
// "<folder>/<locale>/LC_MESSAGES/<domain>.mo" for the current locale and
// returns the translation of the identifier, or the identifier itself when
// there is none. A returned translation stays valid for the life of the
// process, also after a change of locale, a new binding or an unbind.
//
// No lock guards the bindings: the callers live on the event loop's thread.
#pragma once

#include <cstddef>

// Category numbers; only LC_MESSAGES (6) is used by the lookups below.
enum qx_locale_category {
    QX_LC_COLLATE = 1,
    QX_LC_CTYPE = 2,
    QX_LC_MONETARY = 3,
    QX_LC_NUMERIC = 4,
    QX_LC_TIME = 5,
    QX_LC_MESSAGES = 6,
};

// Binds the domain to the folder and returns the domain; null when the domain
// is null, empty or longer than 259 characters, when the folder is longer than
// 259, or when a folder of more than two characters is not absolute. A binding
// that exists gets the new folder and is loaded afresh at the next lookup.
const char* qx_bindtextdomain(const char* domain, const char* directory);

// Sets the default domain (an empty text resets it to "messages") and returns
// it; null reads it. Null for a domain longer than 259 characters.
const char* qx_textdomain(const char* domain);

// Drops every binding made at run time; the built-in "messages" binding stays.
void qx_unbind_textdomains();

// The lookup: the untranslated text is the identifier when count is 1 and the
// plural identifier otherwise (null gives null); that text is also the key.
// A null domain is the default one, a null locale the current one.
const char* qx_dcngettext(const char* domain, const char* msgid, const char* msgid_plural,
                          unsigned long count, int category, const char* locale);

const char* qx_gettext_locale(const char* msgid, const char* locale);
const char* qx_gettext(const char* msgid);
const char* qx_dgettext(const char* domain, const char* msgid);
const char* qx_ngettext(const char* msgid, const char* msgid_plural, unsigned long count);
const char* qx_dngettext(const char* domain, const char* msgid, const char* msgid_plural,
                         unsigned long count);
const char* qx_dcgettext(const char* domain, const char* msgid, int category);

// The character set named in the header of the catalogue loaded for the
// default domain; an empty text when there is none.
const char* qx_textdomain_charset();

// The current locale name: the first non-empty of LC_ALL, LC_MESSAGES and
// LANG; else the machine's default language ("LANG=" of
// $LUKOVA_ROOT/etc/locale.conf or $LUKOVA_ROOT/etc/default/locale, written
// RFC 1766 style, "de_AT.UTF-8" giving "de-at"); else the language and country
// of the process's locale ("en-US"). 0, or -1 when none can be had or it does
// not fit.
int get_locale(char* buffer, size_t size);
