// The reporting sink: the exact lines, the stream each was meant for, and
// the results that failing branches return.
#include <errno.h>
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <utility>
#include <vector>

#include "report/report.h"

namespace {

using Lines = std::vector<std::pair<int, std::string>>;

// Matches the sink's callback type; ctx is the Lines object given to report_set_sink, and the line
// is copied into it as a std::string.
void collect(void* ctx, int to_stdout, const char* line) {
    static_cast<Lines*>(ctx)->push_back({to_stdout, line});
}

TEST(Report, LinesGoToTheSinkOrToTheirStream) {
    Lines got;
    report_set_sink(collect, &got);
    // fail_errno appends the text of the current errno, and the test also checks that errno still
    // holds ENOENT afterwards.
    errno = ENOENT;
    EXPECT_EQ(fail_errno("Can't open %s", "/dev/mtd9"), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(fail("Too few good blocks within range"), -1);
    warning("Warning: Bad CRC, using default environment");
    EXPECT_EQ(refuse("Can't %s \"%s\"", "overwrite", "ethaddr"), -1);
    // A name this long shows that messages are not cut to a small fixed buffer.
    const std::string long_name(3000, 'n');
    fail("## Error: \"%s\" not defined", long_name.c_str());
    // The sink receives one call for each line of the text, the blank one included, and without
    // the newlines.
    report_text("Usage: one\ntwo\n\nthree");
    report_set_sink(nullptr, nullptr);
    const Lines want = {
        {0, "Can't open /dev/mtd9: " + std::string(strerror(ENOENT))},
        {0, "Too few good blocks within range"},
        {0, "Warning: Bad CRC, using default environment"},
        {1, "Can't overwrite \"ethaddr\""},
        {0, "## Error: \"" + long_name + "\" not defined"},
        {0, "Usage: one"}, {0, "two"}, {0, ""}, {0, "three"},
    };
    EXPECT_EQ(got, want);

    // With the sink gone, fail and refuse end their line with a newline, refuse alone writes to
    // standard output, and report_text writes its text as given.
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    fail("## Error: \"%s\" not defined", long_name.c_str());
    refuse("Can't delete \"%s\"", "serial#");
    report_text("Unable allocate memory");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Can't delete \"serial#\"\n");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "## Error: \"" + long_name + "\" not defined\nUnable allocate memory");
}

}  // namespace
