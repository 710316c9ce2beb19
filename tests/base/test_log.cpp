// The logging facade: what a record carries, that disabled lines are never formatted, and that the
// process accepts one sink only. The sink is process-wide, so every test shares one capturing sink.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/errors.hpp"
#include "base/log.hpp"
#include "log_capture.hpp"

namespace {

using halvex::log::Level;

using halvex::testing::LogCapture;
LogCapture& sink() { return halvex::testing::log_capture(); }

// Counts how often it is formatted.
struct Probe {
    int* formatted;
};

}  // namespace

template <>
struct fmt::formatter<Probe> : fmt::formatter<int> {
    auto format(const Probe& p, fmt::format_context& ctx) const {
        return fmt::formatter<int>::format(++*p.formatted, ctx);
    }
};

namespace {

TEST(Log, RecordCarriesLevelTargetSourceAndFormattedText) {
    LogCapture& s = sink();
    halvex::log::set_max_level(Level::Debug);
    const uint32_t line = __LINE__ + 1;
    HALVEX_LOG_INFO("halvex_base::search", "{}: weight={} flag={}", "wastar_search", 0.5, false);
    ASSERT_EQ(s.records.size(), 1u);
    const halvex::testing::CapturedRecord& r = s.records[0];
    EXPECT_EQ(r.level, Level::Info);
    EXPECT_EQ(r.target, "halvex_base::search");
    EXPECT_EQ(r.message, "wastar_search: weight=0.5 flag=false");
    EXPECT_EQ(r.file, __FILE__);
    EXPECT_EQ(r.line, line);
}

TEST(Log, MaxLevelAdmitsItsLevelAndMoreSevereOnes) {
    LogCapture& s = sink();
    halvex::log::set_max_level(Level::Info);
    HALVEX_LOG_ERROR("t", "e");
    HALVEX_LOG_WARN("t", "w");
    HALVEX_LOG_INFO("t", "i");
    HALVEX_LOG_DEBUG("t", "d");
    HALVEX_LOG_TRACE("t", "t");
    std::string seen;
    for (const halvex::testing::CapturedRecord& r : s.records) seen += r.message;
    EXPECT_EQ(seen, "ewi");

    s.records.clear();
    halvex::log::set_max_level(Level::Off);
    HALVEX_LOG_ERROR("t", "e");
    EXPECT_TRUE(s.records.empty());
}

TEST(Log, RefusedLinesAreNeverFormatted) {
    LogCapture& s = sink();
    int formatted = 0;
    halvex::log::set_max_level(Level::Debug);
    HALVEX_LOG_TRACE("t", "{}", Probe{&formatted});  // above the maximum level
    s.muted_target = "muted";
    HALVEX_LOG_INFO("muted", "{}", Probe{&formatted});  // refused by the sink
    EXPECT_EQ(formatted, 0);
    EXPECT_TRUE(s.records.empty());

    HALVEX_LOG_DEBUG("t", "n={}", Probe{&formatted});
    EXPECT_EQ(formatted, 1);
    ASSERT_EQ(s.records.size(), 1u);
    EXPECT_EQ(s.records[0].message, "n=1");
}

TEST(Log, SecondSinkIsAnInternalFailure) {
    sink();  // the first one is in place
    auto never = [](void*, Level, std::string_view) { return true; };
    auto drop = [](void*, const halvex::log::Record&) {};
    EXPECT_THROW(halvex::log::install(halvex::log::Sink{nullptr, never, drop}), halvex::InternalError);

    // The first sink stays installed.
    LogCapture& s = sink();
    halvex::log::set_max_level(Level::Info);
    HALVEX_LOG_INFO("t", "still here");
    ASSERT_EQ(s.records.size(), 1u);
}

}  // namespace
