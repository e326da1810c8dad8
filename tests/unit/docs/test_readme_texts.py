"""Every text that the program can show a user appears in the README's table of texts.

The texts are the string literals of app/, engine/, usb/ and protocol/ (adjacent literals joined,
as the compiler joins them), less the ones listed below as never shown. A literal with printf
placeholders matches a table entry that has anything in their places; line breaks of message boxes
are written <br> in the table. A new text that is neither in the table nor listed here fails the
test, so that the table keeps up with the code."""

import os
import pathlib
import re
import unittest

import cendra_unittest

ROOT = pathlib.Path(os.environ.get("CENDRA_SOURCE_DIR", pathlib.Path(__file__).parents[3]))
FOLDERS = ["app", "engine", "usb", "protocol"]

# Literals that no window, message box or status line ever shows, with the reason.
NOT_SHOWN = {
    # identifiers, resource types and names, layout ids, file names
    "Harrik", "Version", "\\\\SOFTWARE\\\\Harrik\\\\Harrik USB Driver", "ID_UPDATE_BUTTON",
    "dialog", "XRC_resource/dummy_file", "dummy one", "memory:XRC_resource/dummy_file", "memory:",
    "ID_PANEL", "ID_OS_STATIC_TEXT", "ID_STATIC_TEXT", "ID_PROGRESS_BAR",
    "ID_APP_BUILD_STATIC_TEXT", "ID_LOGO", "staticText", "ICON", "APPICON", "BIN", "CODE",
    "Harrik USB Driver v", " Setup.exe",
    # names inside texts: the product, image kinds, interface classes, driver names, makers
    "Cendra", "OS", "TP", "Reserved1", "Reserved2", "Update", "Boot", "Unknown", "Control",
    "Trace", "Ombrel", "Quessa", "Harrikon", "(unknown)", "Harrik Generic USB Driver",
    "Harrik Generic Trace USB Driver", "HARRKUSB",
    # the instrument details, which the layout has no place for, and the access-denied event's
    # own text (the window shows its message box instead)
    "%s %s (HW %d): ", "Access denied",
    # thread names
    "usb-events", "usb-query",
    # processor features asked of the compiler
    "pclmul,ssse3", "pclmul", "ssse3",
    # the style sheet rule that keeps the status line's text inside its edges
    "label { padding-left: %dpx; padding-right: %dpx; }",
    # trace masks (the README's trace section lists them) and words put into trace lines
    "cendra-app", "cendra-engine", "cendra-protocol", "cendra-usb", "busy", "open failed",
    "not supported", "undefined class", "engine", "transfer", "display", ": Trace: ",
    # the message catalogs' domain and the environment that chooses their language
    "cendra-os-update", "LC_ALL", "LC_MESSAGES", "LANG", "LANGUAGE", "POSIX", "en",
}

# Literals that are only parts of a table text, checked as such: the version format inside
# "Your current OS is %s." and the state suffix of the "Unexpected ..." texts.
PARTS = {"v%s, build %d": "Your current OS is", "%s State seems broken (%d).": "State seems broken"}

# Interface class GUIDs.
GUID = re.compile(r"^\{[0-9A-F]{8}(-[0-9A-F]{4}){3}-[0-9A-F]{12}\}$")

LITERAL = re.compile(r'"((?:[^"\\\n]|\\.)*)"')
ADJACENT = re.compile(r'"((?:[^"\\\n]|\\.)*)"(\s*"(?:[^"\\\n]|\\.)*")+')
PLACEHOLDER = re.compile(r"%[-+ #0]*\d*(?:\.\d+)?(?:l|ll|z|h)?[sdux]")


def strip_comments(code):
    code = re.sub(r"/\*.*?\*/", "", code, flags=re.S)
    # Trace lines go to a developer's terminal, never to the window.
    code = re.sub(r"\bTARN_TRACE\(.*?\);", "", code, flags=re.S)
    return "\n".join(line for line in code.splitlines()
                     if not line.lstrip().startswith(("//", "#include")))


def literals(path):
    code = strip_comments(path.read_text())

    def join(match):
        return '"%s"' % "".join(LITERAL.findall(match.group(0)))

    code = ADJACENT.sub(join, code)
    return [text for text in LITERAL.findall(code) if re.search("[A-Za-z]{2}", text)]


def program_texts():
    found = {}
    for folder in FOLDERS:
        for path in sorted((ROOT / folder).rglob("*")):
            if path.suffix in (".cpp", ".h"):
                for text in literals(path):
                    found.setdefault(text, path.relative_to(ROOT))
    return found


def table():
    readme = (ROOT / "README.md").read_text()
    start = readme.index("<!-- texts table")
    end = readme.index("<!-- end of texts table -->")
    text = readme[start:end]
    # Placeholders are in italics in the table; the marks are not part of the texts.
    text = re.sub(r"(?<![*\w])\*([^*|]+)\*", r"\1", text)
    return re.sub(r"\s+", " ", text.replace("<br>", " "))


def pattern(text):
    """A regular expression for the text as a user sees it."""
    text = text.replace("\\n", " ").replace('\\"', '"').replace("\\\\", "\\")
    text = re.sub(r"\s+", " ", text)
    pieces = PLACEHOLDER.split(text)
    return ".+?".join(re.escape(piece) for piece in pieces)


# The list of every status text, by which the window sizes its status line and against which a
# window test measures it, and the sources whose texts that list takes by calling them (the USB
# results' texts) rather than by repeating them.
STATUS_LIST = pathlib.Path("app/StatusTexts.cpp")
CALLED_BY_STATUS_LIST = {pathlib.Path("usb/USBResult.cpp")}


def status_cells():
    """The text cells of the table's rows that the status line shows (their place says status)."""
    readme = (ROOT / "README.md").read_text()
    start = readme.index("<!-- texts table")
    end = readme.index("<!-- end of texts table -->")
    cells = []
    for row in readme[start:end].splitlines():
        columns = [column.strip() for column in row.strip().strip("|").split("|")]
        if len(columns) >= 2 and "status" in columns[1]:
            text = re.sub(r"(?<![*\w])\*([^*|]+)\*", r"\1", columns[0])
            cells.append(re.sub(r"\s+", " ", text.replace("<br>", " ")))
    return cells


def standing_alone(text):
    """A regular expression for the text as a user sees it, not as part of a longer word."""
    return r"(?<!\w)%s(?!\w)" % pattern(text)


class ReadmeTexts(unittest.TestCase):
    def test_every_status_text_is_in_the_status_line_list(self):
        cells = status_cells()
        listed = set(literals(ROOT / STATUS_LIST))
        missing = []
        for folder in FOLDERS:
            for path in sorted((ROOT / folder).rglob("*")):
                where = path.relative_to(ROOT)
                if path.suffix not in (".cpp", ".h") or where == STATUS_LIST \
                        or where in CALLED_BY_STATUS_LIST:
                    continue
                for text in literals(path):
                    if text in NOT_SHOWN or text in PARTS or GUID.match(text) or text in listed:
                        continue
                    if any(re.search(standing_alone(text), cell) for cell in cells):
                        missing.append("%s (%s)" % (text, where))
        self.assertEqual(missing, [], "status texts missing from %s" % STATUS_LIST)

    def test_the_status_rows_are_found(self):
        cells = status_cells()
        self.assertIn("Sending update...", cells)
        self.assertNotIn("Erasing... / Receiving...", cells)
        self.assertTrue(any(re.search(standing_alone("Erase sector %u failed"), cell)
                            for cell in cells))

    def test_every_shown_text_is_in_the_table(self):
        shown = table()
        missing = []
        for text, where in program_texts().items():
            if text in NOT_SHOWN or GUID.match(text):
                continue
            if text in PARTS:
                self.assertIn(PARTS[text], shown)
                continue
            if not re.search(pattern(text), shown):
                missing.append("%s (%s)" % (text, where))
        self.assertEqual(missing, [], "texts missing from the README's table")

    def test_the_scan_finds_the_texts_it_must(self):
        # Joined across lines, placeholders and all, from the places where texts are made.
        texts = program_texts()
        for text in ["It is recommended that you install the latest version of the Harrik USB "
                     "Driver.\\n\\nDo you want to start the installation now?",
                     "ERROR: Timeout: No reply from synth", "Your current OS is %s.",
                     "BuildDeviceList failed: %s", "Message CRC error"]:
            self.assertIn(text, texts)

    def test_a_text_not_in_the_table_is_found_missing(self):
        shown = table()
        self.assertIsNone(re.search(pattern("ERROR: The %s caught fire."), shown))
        self.assertIsNotNone(re.search(pattern("Erase sector %u failed"), shown))

    def test_nothing_listed_as_not_shown_is_stale(self):
        texts = program_texts()
        stale = sorted(text for text in NOT_SHOWN | set(PARTS) if text not in texts)
        self.assertEqual(stale, [], "listed as not shown but no longer in the program")


if __name__ == "__main__":
    cendra_unittest.main(verbosity=2)
