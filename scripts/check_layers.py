#!/usr/bin/env python3
"""Checks the include rule of the source folders and prints every include that breaks it.

A folder depends only on the folders before it in the order platform, protocol, usb, engine, app;
protocol and engine include no platform header (neither platform/ nor a system header outside the
C++ library and the compiler's instruction headers) and, of the toolkit, only the headers of the
base classes their types derive from and its trace. tools, tests and bench may include anything.

Usage: check_layers.py [source root]   (default: the folder above this script). Exit status 1 when
any include breaks the rule, 0 otherwise.
"""

import pathlib
import re
import sys

LAYERS = ["platform", "protocol", "usb", "engine", "app"]

# Layers that may not use platform/ although it comes before them.
NO_PLATFORM = {"protocol", "engine"}

# The toolkit headers that protocol and engine may include: string (and its conversions), timer,
# event handler, the trace that every layer writes through, and the translation of texts.
TOOLKIT_BASE = {"wx/string.h", "wx/strconv.h", "wx/timer.h", "wx/event.h", "wx/log.h",
                "wx/translation.h"}

# The compiler's own headers of processor instructions, which belong to no platform.
COMPILER_INTRINSICS = {"immintrin.h"}

CPP_LIBRARY = set(
    """algorithm any array atomic barrier bit bitset charconv chrono codecvt compare complex
    concepts condition_variable coroutine deque exception execution expected filesystem format
    forward_list fstream functional future initializer_list iomanip ios iosfwd iostream istream
    iterator latch limits list locale map memory memory_resource mutex new numbers numeric optional
    ostream queue random ranges ratio regex scoped_allocator semaphore set shared_mutex
    source_location span sstream stack stdexcept stop_token streambuf string string_view
    syncstream system_error thread tuple type_traits typeindex typeinfo unordered_map
    unordered_set utility valarray variant vector version
    cassert cctype cerrno cfenv cfloat cinttypes climits clocale cmath csetjmp csignal cstdarg
    cstddef cstdint cstdio cstdlib cstring ctime cuchar cwchar cwctype""".split()
)

SOURCE_SUFFIXES = {".h", ".hpp", ".cpp", ".cc"}
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')


def layer_of(relative):
    top = relative.parts[0]
    return top if top in LAYERS else None


def problem(layer, kind, header):
    """Why the include breaks the rule, or None."""
    if kind == '"':
        target = header.split("/")[0]
        if target in LAYERS:
            if LAYERS.index(target) > LAYERS.index(layer):
                return f"{layer}/ may not use {target}/, which comes after it"
            if target == "platform" and layer in NO_PLATFORM:
                return f"{layer}/ may not use platform/"
            return None
        if target in ("tools", "tests", "bench"):
            return f"{layer}/ may not use {target}/"
        return f"{layer}/ includes {header}, which is in none of the layers"
    if layer not in NO_PLATFORM:
        return None
    if header in CPP_LIBRARY or header in TOOLKIT_BASE or header in COMPILER_INTRINSICS:
        return None
    if header.startswith("wx/"):
        return f"{layer}/ may use no toolkit header but {', '.join(sorted(TOOLKIT_BASE))}"
    return f"{layer}/ may use no system header outside the C++ library"


def check(root):
    broken = []
    for layer in LAYERS:
        for path in sorted((root / layer).rglob("*")):
            if path.suffix not in SOURCE_SUFFIXES or not path.is_file():
                continue
            relative = path.relative_to(root)
            lines = path.read_text(encoding="utf-8", errors="replace").splitlines()
            for number, line in enumerate(lines, 1):
                found = INCLUDE.match(line)
                if not found:
                    continue
                why = problem(layer_of(relative), found.group(1), found.group(2))
                if why:
                    broken.append(f"{relative}:{number}: {line.strip()}: {why}")
    return broken


def main():
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).parent.parent)
    broken = check(root.resolve())
    for line in broken:
        print(line)
    return 1 if broken else 0


if __name__ == "__main__":
    sys.exit(main())
