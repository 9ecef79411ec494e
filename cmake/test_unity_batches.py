"""cmake/unity-batches on small sources: each case is a set of files of one
target, and the files that must share a batch or stay apart."""
import os
import subprocess
import tempfile
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.realpath(__file__)), "unity-batches")

# (case, files, test code, batches): the files of one batch are written
# together ("a b"), a file alone as "a"; the order of the batches is that of
# their first file.
CASES = [
    ("helpers of other names share a batch",
     {"a": "namespace { int twice(int v) { return 2 * v; } }\nint f() { return twice(1); }",
      "b": "namespace { int thrice(int v) { return 3 * v; } }\nint g() { return thrice(1); }"},
     False, ["a b"]),
    ("two helpers of one name stay apart",
     {"a": "namespace { int scaled(int v) { return 2 * v; } }",
      "b": "namespace n { namespace { long scaled(long v) { return 3 * v; } } }"},
     True, ["a", "b"]),
    ("a file-local function of code under test meets a call of that name",
     {"a": "namespace { int text(int v) { return v; } }",
      "b": "#include \"other.hpp\"\nint g() { return other::text(1); }"},
     False, ["a", "b"]),
    ("a file-local variable of code under test meets any identifier of that name",
     {"a": "namespace { constexpr int retries = 3; }",
      "b": "int g() { int retries = 0; return retries; }"},
     False, ["a", "b"]),
    ("so does a local of that name in test code, which would shadow it",
     {"a": "namespace { constexpr int retries = 3; }",
      "b": "int g() { int retries = 0; return retries; }",
      "c": "int h() { return 4; }"},
     True, ["a c", "b"]),
    ("and a struct or alias in a function body",
     {"a": "namespace { using Handler = Board<int>; struct Case { int n; }; }",
      "b": "void g() { using Handler = Board<long>; Handler h; }",
      "c": "void h() { struct Case { int n; }; }"},
     True, ["a", "b c"]),
    ("a member of that name does not count",
     {"a": "namespace { int size(const Box& b) { return b.n; } }",
      "b": "int g(const std::vector<int>& v, const Box* p) { return v.size() + p->size(); }"},
     False, ["a b"]),
    ("nor does a type in the template arguments of a declaration",
     {"a": "namespace { std::function<void()> make(int n); }",
      "b": "void g();"},
     False, ["a b"]),
    ("static functions and variables at namespace scope are file-local",
     {"a": "namespace n {\nstatic int count;\nstatic void reset() { count = 0; }\n}",
      "b": "void f() { reset(); }",
      "c": "int g(int count) { return count; }"},
     False, ["a", "b c"]),
    ("members defined outside their class are not",
     {"a": "void Board::reset() { count_ = 0; }\nint Board::count() const { return count_; }",
      "b": "void g(Board& b) { b.reset(); }"},
     False, ["a b"]),
    ("the same alias in two files is no clash, another one is",
     {"a": "namespace { using Clock = std::chrono::steady_clock; }\nClock::time_point f();",
      "b": "namespace { using Clock = std::chrono::steady_clock; }\nClock::time_point g();",
      "c": "namespace { using Clock = std::chrono::system_clock; }\nClock::time_point h();"},
     False, ["a b", "c"]),
    ("a macro meets the identifier of that name",
     {"a": "#define CHECKED(x) (x)\nint f() { return CHECKED(1); }",
      "b": "int g(int CHECKED) { return CHECKED; }"},
     True, ["a", "b"]),
    ("names in comments and literals do not count",
     {"a": "namespace { int parse(const char* s) { return *s; } }",
      "b": "// parse\n/* parse */\nconst char* t = \"parse\";\nconst char* r = R\"x(parse \" )\" parse)x\";"},
     False, ["a b"]),
    ("the enumerators of an unscoped enum are file-local",
     {"a": "namespace { enum Status : int { Idle = 0, Busy = 1 }; }",
      "b": "int g() { int Busy = 2; return Busy; }"},
     False, ["a", "b"]),
    ("fixtures of one name stay apart",
     {"a": "namespace { struct Fixture : ::testing::Test {}; }\nTEST_F(Fixture, A) {}",
      "b": "namespace { class Fixture : public ::testing::Test {}; }\nTEST_F(Fixture, B) {}",
      "c": "namespace { struct Other : ::testing::Test {}; }\nTEST_F(Other, C) {}"},
     True, ["a c", "b"]),
    ("a class of code under test with a member of a file-local type compiles alone",
     {"a": "namespace { struct Buffer { int n; }; }\nstruct Store::Impl { Buffer buffer; };",
      "b": "int g() { return 1; }",
      "c": "int h() { return 2; }"},
     False, ["a", "b c"]),
    ("so does one with a base of such a type",
     {"a": "namespace { struct Call { int n; }; }\nstruct Manager::Planned : Call {};",
      "b": "int g() { return 1; }",
      "c": "int h() { return 2; }"},
     False, ["a", "b c"]),
    ("so does one with a using-directive at namespace scope",
     {"a": "namespace n { using namespace std::chrono; }",
      "b": "int g() { return 1; }",
      "c": "int h() { using namespace std::chrono; return 2; }"},
     False, ["a", "b c"]),
    ("in test code it shares a batch",
     {"a": "namespace { struct Buffer { int n; }; }\nstruct Store::Impl { Buffer buffer; };",
      "b": "int g() { return 1; }"},
     True, ["a b"]),
]


def run(files, test_code, limit=0):
    """The batches of the script for files named by the keys of `files`."""
    with tempfile.TemporaryDirectory() as work:
        paths = []
        for name, text in files.items():
            path = os.path.join(work, name + ".cpp")
            with open(path, "w") as f:
                f.write(text + "\n")
            paths.append(path)
        requests = os.path.join(work, "requests.txt")
        with open(requests, "w") as f:
            f.write("\t".join(["t", str(limit), "1" if test_code else "0"] + paths) + "\n")
        out = os.path.join(work, "batches.txt")
        subprocess.run([SCRIPT, requests, out], check=True)
        with open(out) as f:
            rows = [line.rstrip("\n").split("\t") for line in f]
    groups = {}
    for target, path, batch in rows:
        name = os.path.basename(path)[:-len(".cpp")]
        key = (name,) if batch == "-" else batch
        groups.setdefault(key, []).append(name)
    return [" ".join(names) for names in groups.values()]


class UnityBatchesTest(unittest.TestCase):
    def test_cases(self):
        for case, files, test_code, expected in CASES:
            with self.subTest(case):
                self.assertEqual(run(files, test_code), expected)

    def test_a_batch_holds_at_most_the_limit(self):
        files = {name: f"int {name}() {{ return 0; }}" for name in "abcde"}
        self.assertEqual(run(files, test_code=True, limit=2), ["a b", "c d", "e"])


if __name__ == "__main__":
    unittest.main()
