"""The message catalogs of po/ as the tests read them: the languages of po/LINGUAS and the texts
of a catalog or of the template."""

import re

ENTRY = re.compile(r'^(#, [^\n]*\n)?msgid ((?:"[^\n]*"\n)+)msgstr ((?:"[^\n]*"\n?)+)', re.M)
ESCAPE = re.compile(r'\\(.)')


def _text(lines):
    joined = "".join(re.findall(r'"(.*)"', lines))
    return ESCAPE.sub(lambda match: "\n" if match.group(1) == "n" else match.group(1), joined)


def entries(path):
    """The catalog's texts as msgid -> (msgstr, flags), the header left out."""
    found = {}
    for flags, msgid, msgstr in ENTRY.findall(path.read_text(encoding="utf-8")):
        if _text(msgid):
            found[_text(msgid)] = (_text(msgstr), flags)
    return found


def languages(root):
    """The languages of root/po/LINGUAS, in its order."""
    return [line.strip() for line in (root / "po" / "LINGUAS").read_text().splitlines()
            if line.strip() and not line.startswith("#")]
