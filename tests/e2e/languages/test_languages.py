"""The window and its driver question in each language of the message catalogs, as a user of that
language starts the program (LANG alone), read through the accessibility tree: the status line
before and after the instrument is found, the Update button, the question and its buttons. The
texts expected are those of po/<language>.po, the buttons' those of the system's GTK catalog. An
English locale, and the C locale whatever LANGUAGE says, show the texts as they are written."""

import gettext
import locale
import os
import pathlib
import unittest

import cendra_e2e
import cendra_unittest
from cendra_catalogs import entries, languages

ROOT = pathlib.Path(os.environ.get("CENDRA_SOURCE_DIR", pathlib.Path(__file__).parents[3]))

QUESTION = ("It is recommended that you install the latest version of the Harrik USB Driver."
            "\n\nDo you want to start the installation now?")
CONNECT = "Please connect your %s to the USB port."
CURRENT = "Your current OS is %s."
VERSION = "v%s, build %d"

def catalog(language):
    texts = entries(ROOT / "po" / ("%s.po" % language))
    return {msgid: msgstr for msgid, (msgstr, _) in texts.items()}


# The locale of each catalog's language where it is not the language's own country.
LOCALES = {"sv": "sv_SE", "ja": "ja_JP"}


def locale_of(language):
    return "%s.UTF-8" % LOCALES.get(language, "%s_%s" % (language, language.upper()))


def gtk_label(language, text):
    """A stock button's label as GTK shows it in that language, without its mnemonic mark."""
    translation = gettext.translation("gtk30", languages=[language], fallback=True)
    return translation.pgettext("Stock label", text).replace("_", "")


def has_locale(name):
    try:
        locale.setlocale(locale.LC_MESSAGES, name)
        return True
    except locale.Error:
        return False
    finally:
        locale.setlocale(locale.LC_MESSAGES, "C")


session = None


def setUpModule():
    global session
    session = cendra_e2e.Session("languages", driver_version=None).__enter__()


def tearDownModule():
    session.stop()


class Languages(unittest.TestCase):
    def run_in(self, env, texts, yes, no):
        """Starts the updater with env over a bare locale, checks what it shows and closes it."""
        session.record_driver(None)
        base = {"LC_ALL": "", "LC_MESSAGES": "", "LANG": "", "LANGUAGE": ""}
        app = session.start_updater(env=dict(base, **env))
        try:
            question = app.wait_for_alert()
            self.assertEqual(question.texts(), [texts(QUESTION)])
            self.assertEqual(sorted(question.buttons()), sorted([yes, no]))
            self.assertEqual(app.status_text(), texts(CONNECT) % "Cendra")
            self.assertEqual(app.button(), (texts("Update"), False))
            label = "-".join(value.split(".")[0] for value in env.values())
            print("screenshot:", session.screenshot("question-%s" % label))
            question.press(no)
            simulator = session.start_sim("--frame-size", "4096")
            try:
                app.wait_for_status(texts(CURRENT) % (texts(VERSION) % ("0.97", 5)))
                self.assertEqual(app.button(), (texts("Update"), True))
            finally:
                simulator.stop()
            self.assertEqual(app.close(), 0)
        finally:
            if app.process.poll() is None:
                app.process.terminate()
                app.process.wait(timeout=10)

    def test_each_catalogs_language(self):
        for language in languages(ROOT):
            with self.subTest(language=language):
                name = locale_of(language)
                if not has_locale(name):
                    self.skipTest("the locale %s is not generated (scripts/deps.sh)" % name)
                translated = catalog(language)
                self.run_in({"LANG": name}, lambda text: translated[text],
                            gtk_label(language, "_Yes"), gtk_label(language, "_No"))

    def test_english_and_the_c_locale_show_the_texts_as_written(self):
        for env in [{"LANG": "en_GB.UTF-8"}, {"LC_ALL": "C", "LANGUAGE": "de"},
                    {"LANG": "de_DE.UTF-8", "LANGUAGE": "en"}]:
            with self.subTest(env=env):
                self.run_in(env, lambda text: text, "Yes", "No")


if __name__ == "__main__":
    cendra_unittest.main(verbosity=2)
