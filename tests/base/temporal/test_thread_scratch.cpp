// Every thread-local of base/ is accounted for: either prepare_thread_scratch() makes it up front, or
// it is of a kind whose first use on a thread allocates nothing. The compiler cannot see a new
// thread_local that the function misses, so this test reads the sources: a declaration in neither
// list below fails it, with a message that says where to add it.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace halvex {
namespace {

namespace fs = std::filesystem;

struct ThreadLocal {
    std::string file;  // relative to the source directory
    std::string name;
    auto operator<=>(const ThreadLocal&) const = default;
};

struct Prepared {
    ThreadLocal object;
    std::string_view call;  // how prepare_thread_scratch() reaches it
};

// Objects with a constructor or destructor: their first use registers a destructor, which allocates.
const Prepared kPreparedByThreadScratch[] = {
    {{"base/expressions/expressions_utils.cpp", "scratch"}, "eval_detail::thread_scratch()"},
    {{"base/temporal/stn.hpp", "registers"}, "stn_detail::thread_registers<BigRational>()"},
    {{"base/temporal/stn.hpp", "queue"}, "stn_detail::propagation_queue()"},
};

// Plain pointers and counters, constant-initialised with a trivial destructor.
const ThreadLocal kNeedsNoPreparation[] = {
    {"base/time_limit.cpp", "innermost_limit"},
};

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The text without its comments, so that prose mentioning the keyword is not taken for a declaration.
std::string without_comments(std::string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size();) {
        if (text.substr(i, 2) == "//") {
            i = text.find('\n', i);
            if (i == std::string_view::npos) break;
        } else if (text.substr(i, 2) == "/*") {
            i = text.find("*/", i);
            if (i == std::string_view::npos) break;
            i += 2;
        } else {
            out += text[i++];
        }
    }
    return out;
}

bool is_identifier_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// The names that the thread_local declarations of `code` declare: the last identifier before the
// declarator ends (at `;`, `=`, `{` or `(` outside template arguments).
std::vector<std::string> declared_thread_locals(std::string_view code) {
    constexpr std::string_view kKeyword = "thread_local";
    std::vector<std::string> names;
    for (size_t at = code.find(kKeyword); at != std::string_view::npos; at = code.find(kKeyword, at + 1)) {
        const size_t after = at + kKeyword.size();
        if ((at > 0 && is_identifier_char(code[at - 1])) || (after < code.size() && is_identifier_char(code[after])))
            continue;
        std::string last, current;
        int angle_depth = 0;
        for (size_t i = after; i < code.size(); ++i) {
            const char c = code[i];
            if (is_identifier_char(c)) {
                current += c;
                continue;
            }
            if (!current.empty()) last = std::exchange(current, {});
            if (c == '<') ++angle_depth;
            if (c == '>') --angle_depth;
            if (angle_depth == 0 && (c == ';' || c == '=' || c == '{' || c == '(')) break;
        }
        names.push_back(last);
    }
    return names;
}

TEST(ThreadScratch, EveryThreadLocalOfBaseIsAccountedFor) {
    const fs::path source_dir = HALVEX_SOURCE_DIR;
    ASSERT_TRUE(fs::is_directory(source_dir / "base")) << source_dir;

    std::set<ThreadLocal> found;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(source_dir / "base")) {
        const fs::path& path = entry.path();
        if (!entry.is_regular_file() || (path.extension() != ".hpp" && path.extension() != ".cpp")) continue;
        const std::string file = path.lexically_relative(source_dir).generic_string();
        for (std::string& name : declared_thread_locals(without_comments(read_file(path))))
            found.insert({file, std::move(name)});
    }

    std::set<ThreadLocal> listed;
    for (const Prepared& p : kPreparedByThreadScratch) listed.insert(p.object);
    for (const ThreadLocal& t : kNeedsNoPreparation) listed.insert(t);

    for (const ThreadLocal& t : found)
        EXPECT_TRUE(listed.count(t))
            << "thread_local `" << t.name << "` in " << t.file << " is in neither list of this test. If it "
            << "has a constructor or a destructor, make prepare_thread_scratch() (base/temporal/"
            << "thread_scratch.cpp) construct it and add it to kPreparedByThreadScratch; if it is a plain "
            << "pointer or counter with constant initialisation, add it to kNeedsNoPreparation.";
    for (const ThreadLocal& t : listed)
        EXPECT_TRUE(found.count(t)) << "`" << t.name << "` is no longer a thread_local of " << t.file
                                    << ": drop it from this test's list (and from prepare_thread_scratch()).";

    const std::string preparation = without_comments(read_file(source_dir / "base/temporal/thread_scratch.cpp"));
    for (const Prepared& p : kPreparedByThreadScratch)
        EXPECT_NE(preparation.find(p.call), std::string::npos)
            << "prepare_thread_scratch() does not call " << p.call << ", which makes `" << p.object.name
            << "` of " << p.object.file;
}

TEST(ThreadScratch, DeclarationsAreReadFromCode) {
    const std::pair<std::string_view, std::vector<std::string>> cases[] = {
        {"thread_local const TimeLimit* innermost_limit = nullptr;", {"innermost_limit"}},
        {"static thread_local std::vector<std::pair<int, long>> queue;", {"queue"}},
        {"thread_local std::function<void(int)> hook{};", {"hook"}},
        {"thread_local Registers<W> registers(3);\nint x;\nthread_local int n;", {"registers", "n"}},
        {"// a thread_local in prose\nint my_thread_local_count; /* thread_local x; */", {}},
    };
    for (const auto& [code, names] : cases)
        EXPECT_EQ(declared_thread_locals(without_comments(code)), names) << code;
}

}  // namespace
}  // namespace halvex
