"""scripts/apt-source-lines.sh on small apt folders: what apt itself then fetches for them."""

import os
import pathlib
import re
import subprocess
import tempfile
import unittest

import cendra_unittest

SCRIPT = pathlib.Path(os.environ["CENDRA_SOURCE_DIR"]) / "scripts" / "apt-source-lines.sh"
KEYRING = "/usr/share/keyrings/debian-archive-keyring.gpg"
A = "http://archive.example.org/debian"
B = "http://mirror.example.net/debian"

ONE_LINE = f"""# deb {A} bullseye main
deb [signed-by={KEYRING} arch=amd64] {A} bookworm main contrib
deb-src {A} trixie main
   deb {A} bookworm-updates main
"""

DEB822 = f"""# The main archive
Types: deb deb-src
URIs: {A} {B}
Suites: bookworm
 bookworm-updates
# a comment inside the stanza
Components: main
Signed-By: {KEYRING}

types: deb-src
 deb
uris: {A}-lower
suites: bookworm
components: main

Types: deb
URIs: {A}-disabled
Suites: bookworm
Components: main
Enabled: no

Types: deb-src
URIs: {A}-sources-only
Suites: bookworm
Components: main
"""

# (files below the apt folder, the index folders whose Sources apt must fetch)
CASES = [
    ({"sources.list": ONE_LINE},
     {f"{A}/dists/bookworm/main", f"{A}/dists/bookworm/contrib",
      f"{A}/dists/bookworm-updates/main"}),
    ({"sources.list.d/a.list": f"deb {A} bookworm main\n",
      "sources.list.d/b.list.disabled": f"deb {B} bookworm main\n",
      "sources.list.d/c.sources.save": f"Types: deb\nURIs: {B}\nSuites: bookworm\nComponents: main\n"},
     {f"{A}/dists/bookworm/main"}),
    ({"sources.list.d/debian.sources": DEB822},
     {f"{A}/dists/bookworm/main", f"{A}/dists/bookworm-updates/main",
      f"{B}/dists/bookworm/main", f"{B}/dists/bookworm-updates/main",
      f"{A}-lower/dists/bookworm/main"}),
    ({"sources.list": f"deb {A} bookworm main\n",
      "sources.list.d/b.sources": f"Types: deb\nURIs: {B}\nSuites: bookworm\nComponents: main\n"},
     {f"{A}/dists/bookworm/main", f"{B}/dists/bookworm/main"}),
]


def derive(files, out):
    etc = pathlib.Path(out) / "etc"
    for name, text in files.items():
        path = etc / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text, encoding="utf-8")
    (etc / "sources.list.d").mkdir(parents=True, exist_ok=True)
    return subprocess.run([str(SCRIPT), str(etc), f"{out}/apt"], capture_output=True, text=True,
                          check=False)


def fetched(out):
    """The index files that `apt-get update` would fetch with the derived lines alone."""
    (pathlib.Path(out) / "lists" / "partial").mkdir(parents=True)
    result = subprocess.run(
        ["apt-get", "-o", f"Dir::Etc::SourceList={out}/apt/sources.list",
         "-o", f"Dir::Etc::SourceParts={out}/apt/sources.list.d",
         "-o", f"Dir::State::Lists={out}/lists", "-o", f"Dir::Cache={out}/cache",
         "--print-uris", "update"],
        capture_output=True, text=True, check=True)
    return re.findall(r"^'([^']*)'", result.stdout, re.M)


class AptSourceLines(unittest.TestCase):
    def test_cases(self):
        for files, folders in CASES:
            with self.subTest(files=sorted(files)), tempfile.TemporaryDirectory() as out:
                result = derive(files, out)
                self.assertEqual(0, result.returncode, result.stderr)
                uris = fetched(out)
                sources = {re.sub(r"/source/Sources\.\w+$", "", u) for u in uris
                           if re.search(r"/source/Sources\.\w+$", u)}
                self.assertEqual(folders, sources)
                self.assertFalse([u for u in uris if "/binary-" in u or "/Packages" in u])

    def test_options_of_a_line_are_kept(self):
        with tempfile.TemporaryDirectory() as out:
            self.assertEqual(0, derive({"sources.list": ONE_LINE}, out).returncode)
            self.assertEqual(
                f"deb-src [signed-by={KEYRING} arch=amd64] {A} bookworm main contrib\n"
                f"deb-src {A} bookworm-updates main\n",
                pathlib.Path(out, "apt", "sources.list").read_text(encoding="utf-8"))

    def test_fields_of_a_stanza_are_kept(self):
        with tempfile.TemporaryDirectory() as out:
            self.assertEqual(0, derive({"sources.list.d/d.sources": DEB822}, out).returncode)
            text = pathlib.Path(out, "apt", "sources.list.d", "derived.sources").read_text(
                encoding="utf-8")
            self.assertEqual(
                f"Types: deb-src\nURIs: {A} {B}\nSuites: bookworm\n bookworm-updates\n"
                f"Components: main\nSigned-By: {KEYRING}\n\n"
                f"Types: deb-src\nuris: {A}-lower\nsuites: bookworm\ncomponents: main\n\n", text)

    def test_no_binary_archive_fails(self):
        for files in [{}, {"sources.list": f"deb-src {A} bookworm main\n"},
                      {"sources.list.d/e.sources":
                       f"Types: deb\nURIs: {A}\nSuites: bookworm\nComponents: main\nEnabled: No\n"}]:
            with self.subTest(files=files), tempfile.TemporaryDirectory() as out:
                result = derive(files, out)
                self.assertNotEqual(0, result.returncode)
                self.assertIn("no binary archive", result.stderr)


if __name__ == "__main__":
    cendra_unittest.main()
