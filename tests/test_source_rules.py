"""Rules the C++ sources keep because of faults in the compiler we build with.

g++ 12 takes a coroutine for the type of the enumerators of an unscoped enum
declared in its body; the debug information it then writes reads wild memory
and crashed the compiler (-g -fsanitize=undefined) in checkouts at some paths.
Such an enum belongs outside the coroutine, or is scoped (`enum class`)."""

import pathlib
import re

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
SOURCES = ("audio", "client_lib", "common", "crypto", "python")

# Comments and literals (character literals, not the digit separators of 1'000).
COMMENT_OR_LITERAL = re.compile(r'//[^\n]*|/\*.*?\*/|R"([^(\s]*)\(.*?\)\1"|"(?:\\.|[^"\\\n])*"'
                                r"|(?<!\w)'(?:\\.|[^'\\\n])+'", re.S)
PREPROCESSOR = re.compile(r"^[ \t]*#(?:[^\n]*\\\n)*[^\n]*", re.M)
TEMPLATE_HEAD = re.compile(r"\btemplate\s*<[^{};]*?>")
SCOPE_HEAD = re.compile(r"\s*(?:(?:public|protected|private)\s*:\s*)*(?:\[\[[^\]]*\]\]\s*)*(?:inline\s+|typedef\s+)?"
                        r"(?:namespace|class|struct|union|enum|extern)\b")
UNSCOPED_ENUM = re.compile(r"\benum\b(?!\s+(?:class|struct)\b)[^;{}]*\{")
COROUTINE = re.compile(r"\bco_(?:await|return|yield)\b")


def unscoped_enums_in_coroutines(text: str) -> list[int]:
    """Line numbers of unscoped enum definitions inside a function body that
    is a coroutine (lambdas count as part of the function around them)."""
    blank = lambda m: re.sub(r"[^\n]", " ", m[0])  # noqa: E731
    code = PREPROCESSOR.sub(blank, COMMENT_OR_LITERAL.sub(blank, text))
    blocks = []  # open blocks: (start offset, is a function body)
    bodies = {}  # start offset of a top-level function body -> its end
    enums = []  # (offset, start of the function body it is in)
    last_break = 0
    for match in re.finditer(r"[{};]", code):
        at = match.start()
        if match[0] == "{":
            head = TEMPLATE_HEAD.sub(" ", code[last_break:at])
            in_function = any(function for _, function in blocks)
            blocks.append((at, in_function or not SCOPE_HEAD.match(head)))
            if not in_function and blocks[-1][1]:
                bodies[at] = None
            enum = UNSCOPED_ENUM.search(code, last_break, at + 1)
            if enum and in_function:
                body = next(start for start, function in blocks if function)
                enums.append((enum.start(), body))
        elif match[0] == "}" and blocks:
            start, _ = blocks.pop()
            if start in bodies:
                bodies[start] = at
        last_break = at + 1
    return [code.count("\n", 0, offset) + 1 for offset, body in enums
            if COROUTINE.search(code, body, bodies.get(body) or len(code))]


@pytest.mark.parametrize(
    "source, lines",
    [
        ("Task<int> f() {\n  enum Source : int { Rpc };\n  co_return Rpc;\n}\n", [2]),
        ("template <class T>\nTask<T> S::f(int a) const {\n  if (a) {\n    enum { A, B };\n  }\n"
         "  co_await g();\n}\n", [4]),
        ("namespace {\nenum Source { Rpc };\n}\nTask<int> f() { co_return Rpc; }\n", []),
        ("Task<int> f() {\n  enum class Source { Rpc };\n  co_return 0;\n}\n", []),
        ("int f() {\n  enum { A };  // co_return\n  return A;\n}\nTask<int> g() { co_return 0; }\n", []),
        ("struct S {\n  enum Kind { A };\n  Task<int> f() { co_return A; }\n};\n", []),
    ],
    ids=["in-coroutine", "nested-block-of-template", "namespace-scope", "scoped", "plain-function", "class-scope"],
)
def test_the_rule_finds_unscoped_enums_in_coroutines(source, lines):
    assert unscoped_enums_in_coroutines(source) == lines


def test_no_coroutine_declares_an_unscoped_enum():
    found = [f"{path.relative_to(ROOT)}:{line}"
             for directory in SOURCES
             for path in sorted((ROOT / directory).rglob("*"))
             if path.suffix in (".cpp", ".hpp", ".h")
             for line in unscoped_enums_in_coroutines(path.read_text(errors="replace"))]
    assert found == []
