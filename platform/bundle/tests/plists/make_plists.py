#!/usr/bin/env python3
"""Writes the Info.plist fixtures of the version tests, each in the XML and
in the binary form, with Python's own plistlib."""
import plistlib

CASES = {
    # Both keys among members of other kinds, and a nested dictionary
    # whose revision must not count.
    "both": {
        "CFBundleName": "ORVANE",
        "CFBundleShortVersionString": "1.2.3",
        "BRSVNRevision": "456",
        "CFBundleVersion": 7,
        "LSUIElement": True,
        "Nested": {"BRSVNRevision": "99"},
        "Languages": ["en", "de"],
        "Blob": b"\x00\x01\x02",
        "Ratio": 0.5,
    },
    # Non-ASCII texts are stored as UTF-16 in the binary form.
    "unicode": {
        "CFBundleName": "Orvane \u2603 \u00e9t\u00e9",
        "CFBundleShortVersionString": "2.0.1",
        "Schl\u00fcssel": "W\u00e4rt",
    },
    # Hundreds of members: long counts and two-byte object references.
    "many": dict(
        [("Key%03d" % i, "value %d" % i) for i in range(300)]
        + [("CFBundleShortVersionString", "1.2"), ("BRSVNRevision", "77")]
    ),
}

for name, value in CASES.items():
    for form, suffix in ((plistlib.FMT_XML, "xml"), (plistlib.FMT_BINARY, "binary")):
        with open("%s.%s.plist" % (name, suffix), "wb") as out:
            plistlib.dump(value, out, fmt=form, sort_keys=False)
