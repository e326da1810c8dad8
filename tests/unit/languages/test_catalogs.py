"""The message catalogs against the template that the build makes from the sources: each language
of po/LINGUAS translates every text of the template, and nothing else; no English catalog ships;
and the texts that stay as written in every language (those naming the program's parts, those
sent to the instrument's display) are not in the template."""

import os
import pathlib
import re
import unittest

import cendra_unittest
from cendra_catalogs import entries, languages

ROOT = pathlib.Path(os.environ.get("CENDRA_SOURCE_DIR", pathlib.Path(__file__).parents[3]))
POT = pathlib.Path(os.environ.get("CENDRA_POT", ""))

PLACEHOLDER = re.compile(r"%[-+ #0]*\d*(?:\.\d+)?(?:l|ll|z|h)?[sdux]")


class Catalogs(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not POT.is_file():
            raise unittest.SkipTest("no template: build the target cendra-pot first")
        cls.template = entries(POT)

    def test_the_template_holds_the_program_texts(self):
        for text in ["Update completed successfully.", "Please connect your %s to the USB port.",
                     "Update", "Connected, but unable to get %s version and build.",
                     "Update the OS of the Cendra stage keyboard over USB"]:
            self.assertIn(text, self.template)

    def test_texts_that_stay_as_written_are_not_in_the_template(self):
        kept = [text for text in self.template
                if "::" in text or "State seems broken" in text or text.startswith("Unexpected")
                or text in ("Erasing...", "Receiving...", "BuildDeviceList failed: %s",
                            "Cendra OS Update", "Tolvan Keyboards")]
        self.assertEqual(kept, [])

    def test_each_catalog_translates_every_text_and_only_those(self):
        self.assertEqual(sorted(languages(ROOT)), ["de", "es", "fr", "it", "ja", "sv"])
        for language in languages(ROOT):
            with self.subTest(language=language):
                catalog = entries(ROOT / "po" / ("%s.po" % language))
                self.assertEqual(sorted(set(self.template) - set(catalog)), [], "missing")
                self.assertEqual(sorted(set(catalog) - set(self.template)), [], "stale")
                for msgid, (msgstr, flags) in catalog.items():
                    self.assertNotEqual(msgstr, "", msgid)
                    self.assertNotIn("fuzzy", flags, msgid)
                    self.assertEqual(PLACEHOLDER.findall(msgstr), PLACEHOLDER.findall(msgid),
                                     msgid)

    def test_no_english_catalog(self):
        catalogs = sorted(path.stem for path in (ROOT / "po").glob("*.po"))
        self.assertEqual(catalogs, sorted(languages(ROOT)))
        self.assertFalse([language for language in catalogs if language.startswith("en")])

    def test_a_missing_translation_is_found(self):
        # The check itself: a catalog without one of the template's texts does not pass.
        catalog = dict(entries(ROOT / "po" / "de.po"))
        del catalog["Update completed successfully."]
        self.assertEqual(sorted(set(self.template) - set(catalog)),
                         ["Update completed successfully."])


if __name__ == "__main__":
    cendra_unittest.main(verbosity=2)
