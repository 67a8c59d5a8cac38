#!/usr/bin/python3
"""A second, separate reading of the message payload format, used to check
what the C++ codec writes and reads.

The field tables below are written out from the format's field lists on
their own; nothing here is taken from the C++ sources.

  tav_payload.py decode FILE     FILE: lines "<struct> <payload hex>";
                                 prints "<code> <text hex|-> <re-encoded hex|->"
  tav_payload.py samples N SEED  prints N values per struct as
                                 "<struct> <payload hex> <text hex>"
"""
import random
import struct
import sys

STRUCTS = {
    "TavMsgOsInfo": (65, [("os_type", "str"), ("os_version", "str"), ("os_build", "str"), ("os_arch", "str"), ("is_64bit", "u32"), ("opswat_version", "str"), ("opswat_status", "str")]),
    "TavMsgTimer": (66, [("sm", "i32"), ("return_code", "i32"), ("ev_str", "str"), ("interval", "u32")]),
    "TavMsgNewSession": (67, [("login_mode", "u32"), ("sso_user", "str"), ("vok_name", "str"), ("posture_port", "str"), ("posture_path", "str"), ("backup_servers", "str"), ("local_addr", "str"), ("dyn_url", "str"), ("session_id", "str"), ("posture_domain", "str"), ("posture_status", "str"), ("strPublicKey", "str"), ("pra_enabled", "i32")]),
    "TavMsgRondoSession": (68, [("kova_fqdn", "str"), ("posture_port", "str"), ("posture_path", "str"), ("posture_domain", "str"), ("posture_status", "str"), ("session_id", "str"), ("config_uri", "str"), ("lupack_uri", "str"), ("lupack_port", "str"), ("lupack_ver", "str"), ("pra_enabled", "i32")]),
    "TavMsgExistingSession": (69, [("pra_enabled", "i32"), ("logoff_exit", "i32"), ("vok_name", "str"), ("dyn_url", "str"), ("user_key", "str"), ("mac_addr", "str"), ("user_name", "str")]),
    "TavMsgPostureExit": (70, [("status", "str"), ("duration", "u32"), ("user_name", "str"), ("client_mac", "str"), ("user_info", "str"), ("logoff_exit", "i32"), ("pra_enabled", "i32")]),
    "TavMsgIpConfigRequest": (71, [("release_delay", "i32"), ("renew_delay", "i32"), ("op", "str"), ("mac", "str")]),
    "TavMsgStepStatus": (72, [("Status", "i32"), ("Compliant", "i32"), ("Phase", "i32"), ("StepNumber", "i32"), ("Progress", "i32"), ("Attention", "i32"), ("Cancellable", "i32"), ("Restartable", "i32"), ("ErrorMessage", "i32"), ("Description1", "str"), ("Description2", "str")]),
    "TavMsgPopup": (73, [("Style", "i32"), ("StepNumber", "i32"), ("DefaultButton", "u32"), ("ButtonCount", "u32"), ("Text", "str"), ("ButtonValues", "[i32]"), ("ButtonLabels", "[str]")]),
    "TavMsgCertRequest": (74, [("Style", "i32"), ("AllowCertImport", "i32"), ("ServerName", "str"), ("Destination", "str"), ("CertProblems", "[str]")]),
    "TavMsgPostureCommand": (75, [("item", "i32"), ("str", "str"), ("isElevationAllowed", "i32")]),
    "TavMsgRqmtItem": (76, [("id", "i32"), ("enforce", "i32"), ("manual", "i32"), ("status", "i32"), ("name", "str"), ("description", "str"), ("m_strPreRemMsg", "str"), ("isDynamic", "i32"), ("isRemdReq", "i32")]),
    "TavMsgProduct": (77, [("id", "str"), ("name", "str"), ("version", "str"), ("m_strVendorName", "str"), ("m_strVendorId", "str"), ("feature", "str"), ("def_version", "str"), ("def_date", "str")]),
    "TavMsgPostureResult": (78, [("id", "i32"), ("status", "i32"), ("index", "i32"), ("count", "i32"), ("isMonitorReq", "i32"), ("report", "str"), ("items", "[TavMsgRqmtItem]"), ("products", "[TavMsgProduct]")]),
    "TavMsgProductList": (79, [("opswat_sdk_version", "str"), ("products", "[TavMsgProduct]")]),
    "TavMsgPreference": (80, [("Type", "i32"), ("ID", "str"), ("Text", "str"), ("Checked", "i32"), ("Disabled", "i32")]),
    "TavMsgPreferenceList": (81, [("PreferenceVector", "[TavMsgPreference]")]),
    "TavMsgRemediationUpdate": (82, [("id", "i32"), ("status", "i32"), ("url", "str")]),
    "TavMsgRemediationList": (83, [("TimeLimit", "i32"), ("NagOption", "i32"), ("DomainTag", "str"), ("Items", "[TavMsgRqmtItem]")]),
    "TavMsgAction": (84, [("Action", "i32"), ("StepNumber", "i32")]),
    "TavMsgPopupReply": (85, [("ButtonValue", "i32"), ("StepNumber", "i32"), ("String", "str")]),
    "TavMsgCertReply": (86, [("type", "i32"), ("bConnect", "i32"), ("bImportCert", "i32"), ("bUnblock", "i32")]),
    "TavMsgPreferenceAction": (87, [("ID", "str"), ("Checked", "i32")]),
    "TavMsgHttpRequest": (88, [("url", "str"), ("method", "str"), ("pkt", "str"), ("path", "str"), ("type", "i32")]),
    "TavMsgHttpResponse": (89, [("success", "i32"), ("pkt", "str"), ("type", "i32")]),
    "TavMsgDownloaderCallback": (90, [("name", "str"), ("remote_url", "str"), ("local_path", "str"), ("reason", "str"), ("status_message", "str"), ("result", "i32"), ("percent", "i32")]),
    "TavMsgProfileStatus": (91, [("profileStatus", "[i32]")]),
    "TavMsgLocale": (92, [("m_strLocale", "str")]),
    "TavMsgPhoneHomeData": (93, [("strFilename", "str"), ("strData", "str")]),
    "TavMsgNotification": (94, [("m_strTitle", "str"), ("m_strDescription", "str"), ("m_strDescriptionDetails", "str"), ("m_strButtonText", "str"), ("m_strButtonLink", "str"), ("m_bServertrusted", "bool")]),
}

TAG_I32, TAG_U32, TAG_BOOL, TAG_STR, TAG_I32S, TAG_SEQ = 3, 11, 9, 33, 35, 32


class Fail(Exception):
    def __init__(self, code):
        self.code = code


class Cursor:
    def __init__(self, data):
        self.data = data
        self.pos = 0

    def take(self, n):
        if len(self.data) - self.pos < n:
            raise Fail(-2)
        chunk = self.data[self.pos:self.pos + n]
        self.pos += n
        return chunk

    def expect(self, tag):
        (got,) = self.take(1)
        if got != tag:
            raise Fail(-1)

    def u32(self):
        return struct.unpack("<I", self.take(4))[0]


def read_value(cur, kind):
    if kind == "i32":
        cur.expect(TAG_I32)
        return struct.unpack("<i", cur.take(4))[0]
    if kind == "u32":
        cur.expect(TAG_U32)
        return cur.u32()
    if kind == "bool":
        cur.expect(TAG_BOOL)
        return cur.take(1)[0] != 0
    if kind == "str":
        cur.expect(TAG_STR)
        return cur.take(cur.u32())
    if kind == "[i32]":
        cur.expect(TAG_I32S)
        n = cur.u32()
        return list(struct.unpack("<%di" % n, cur.take(4 * n)))
    element = kind[1:-1]
    cur.expect(TAG_SEQ)
    n = cur.u32()
    if n > len(cur.data) - cur.pos:
        raise Fail(-2)
    if element in STRUCTS:
        return [read_struct(cur, element) for _ in range(n)]
    return [read_value(cur, element) for _ in range(n)]


def read_struct(cur, name):
    tag, fields = STRUCTS[name]
    cur.expect(tag)
    return {field: read_value(cur, kind) for field, kind in fields}




def decode(name, data):
    """Returns (code, value); value is None unless code is 0."""
    cur = Cursor(data)
    try:
        value = read_struct(cur, name)
    except Fail as failure:
        return failure.code, None
    if cur.pos != len(data):
        return -3, None
    return 0, value


def write_value(out, kind, value):
    if kind == "i32":
        out += struct.pack("<Bi", TAG_I32, value)
    elif kind == "u32":
        out += struct.pack("<BI", TAG_U32, value)
    elif kind == "bool":
        out += struct.pack("<BB", TAG_BOOL, 1 if value else 0)
    elif kind == "str":
        out += struct.pack("<BI", TAG_STR, len(value)) + value
    elif kind == "[i32]":
        out += struct.pack("<BI%di" % len(value), TAG_I32S, len(value), *value)
    elif kind == "[str]":
        out += struct.pack("<BI", TAG_SEQ, len(value))
        for item in value:
            write_value(out, "str", item)
    else:
        out += struct.pack("<BI", TAG_SEQ, len(value))
        for item in value:
            write_struct(out, kind[1:-1], item)


def write_struct(out, name, value):
    tag, fields = STRUCTS[name]
    out.append(tag)
    for field, kind in fields:
        write_value(out, kind, value[field])


def encode(name, value):
    out = bytearray()
    write_struct(out, name, value)
    return bytes(out)


def text_value(kind, value):
    if kind in ("i32", "u32"):
        return b"%d" % value
    if kind == "bool":
        return b"1" if value else b"0"
    if kind == "str":
        return b'"' + value + b'"'
    if kind == "[i32]":
        return b"[" + b",".join(b"%d" % v for v in value) + b"]"
    if kind == "[str]":
        return b"[" + b",".join(b'"' + v + b'"' for v in value) + b"]"
    return b"[" + b",".join(text_struct(kind[1:-1], v) for v in value) + b"]"


def text_struct(name, value):
    _, fields = STRUCTS[name]
    return b"{" + b",".join(field.encode() + b":" + text_value(kind, value[field])
                            for field, kind in fields) + b"}"


def sample_value(rng, kind):
    if kind == "i32":
        return rng.choice([0, 1, -1, 2**31 - 1, -2**31, rng.randint(-2**31, 2**31 - 1)])
    if kind == "u32":
        return rng.choice([0, 1, 2**32 - 1, rng.randint(0, 2**32 - 1)])
    if kind == "bool":
        return rng.random() < 0.5
    if kind == "str":
        return bytes(rng.randint(0, 255) for _ in range(rng.choice([0, 1, 5, 40])))
    if kind.startswith("["):
        return [sample_value(rng, kind[1:-1]) for _ in range(rng.randint(0, 3))]
    _, fields = STRUCTS[kind]
    return {field: sample_value(rng, k) for field, k in fields}


def main(argv):
    if argv[1] == "decode":
        with open(argv[2]) as manifest:
            for line in manifest:
                name, payload = line.split()
                code, value = decode(name, bytes.fromhex(payload if payload != "-" else ""))
                if code:
                    print(code, "-", "-")
                else:
                    print(0, text_struct(name, value).hex() or "-", encode(name, value).hex())
        return 0
    if argv[1] == "samples":
        rng = random.Random(int(argv[3]))
        for name in STRUCTS:
            for _ in range(int(argv[2])):
                value = sample_value(rng, name)
                print(name, encode(name, value).hex(), text_struct(name, value).hex())
        return 0
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
