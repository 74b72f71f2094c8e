// Command line, version number and the capability decisions of start-up.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "app/vdmain.h"
#include "app/version.h"
#include "core/log.h"
#include "core/rconf.h"
#include "support/testutil.h"

namespace {

// Copies the line into a writable, NUL-ended buffer because cmdline_split ends each word in place,
// then turns the first n word pointers into strings while that buffer is still alive.
std::vector<std::string> split(const std::string& line, unsigned maxWords = 32) {
    std::vector<char> copy(line.begin(), line.end());
    copy.push_back(0);
    // One guard slot past the array catches a write beyond the last word.
    std::vector<char*> words(maxWords + 1, nullptr);
    char guard = 0;
    words[maxWords] = &guard;
    unsigned n = cmdline_split(copy.data(), words.data(), maxWords);
    // If cmdline_split stored more than maxWords pointers, this guard slot would have been
    // overwritten.
    EXPECT_EQ(words[maxWords], &guard);
    std::vector<std::string> out;
    for (unsigned i = 0; i < n; ++i) out.emplace_back(words[i]);
    return out;
}

struct SplitCase {
    const char* line;
    std::vector<std::string> words;
};

TEST(CommandLine, SplitsAtBlanksAndTabs) {
    // Each blank or tab before a word starts a new word, and runs of them collapse. A trailing
    // blank therefore yields a final empty word, as in 'out ' giving four words, and a leading
    // blank yields an empty first word.
    const SplitCase cases[] = {
        {"extractmap prontera out", {"extractmap", "prontera", "out"}},
        {"extractmap prontera out ", {"extractmap", "prontera", "out", ""}},
        {"extractmap  \t prontera\t\tout", {"extractmap", "prontera", "out"}},
        {" extractmap a b", {"", "extractmap", "a", "b"}},
        {"single", {"single"}},
        {"a\tb", {"a", "b"}},
    };
    for (const SplitCase& c : cases) EXPECT_EQ(split(c.line), c.words) << "line: '" << c.line << "'";
}

TEST(CommandLine, TakesAtMost32WordsAndEndsTheLast) {
    std::string line;
    // The loop builds 40 words, each followed by two blanks, which is more than the default limit
    // of 32 in split.
    for (int i = 0; i < 40; ++i) line += "w" + std::to_string(i) + "  ";
    std::vector<std::string> words = split(line);
    ASSERT_EQ(words.size(), 32u);
    EXPECT_EQ(words[0], "w0");
    EXPECT_EQ(words[31], "w31");  // terminated at its blank, not running on into the rest
}

// Consecutive days differ by one, and the time of day does not matter. Nov 16 2012 is 161, and Nov
// 16 plus 45 days, Dec 31, is 206. Feb 29 2016 and Mar 1 2016 differ by one, so leap days are
// counted.
TEST(Version, BuildNumberFromDate) {
    const struct {
        const char* date;
        u32 number;
    } cases[] = {
        {"Nov 16 2012 10:00:00", 161}, {"Jan  1 2013 00:00:00", 207}, {"Dec 31 2012 23:59:59", 206},
        {"Mar  1 2013 12:00:00", 266}, {"Feb 29 2016 12:00:00", 1361}, {"Mar  1 2016 08:00:00", 1362},
    };
    for (const auto& c : cases) EXPECT_EQ(buildNumberFromDate(c.date), c.number) << c.date;
}

TEST(Version, StringCarriesNumberAndDate) {
    std::string v = getVersionString();
    std::string expected = "1.0.0 - Build " + std::to_string(getBuildNumber()) + " (" + getBuildDate() + ")";
    EXPECT_EQ(v, expected);
    std::string date = getBuildDate();
    // Index 3 is the blank after the month, 11 is the blank between date and time, and 14 is the
    // colon after the hours.
    ASSERT_EQ(date.size(), 20u);  // "Mmm dd yyyy hh:mm:ss"
    EXPECT_EQ(date[3], ' ');
    EXPECT_EQ(date[11], ' ');
    EXPECT_EQ(date[14], ':');
}

// Pairs one input with the three globals expected afterwards and the exact log text, with time
// stamps removed.
struct CapabilityCase {
    const char* name;
    CapabilityInput in;
    u8 multiSample;
    f32 aniso;
    u8 compress;
    const char* lines;
};

TEST(Capabilities, DecisionsAndLogLines) {
    // Arguments in order: multisample support and sample count, anisotropy support, maximum and
    // configured key, compression support and key.
    auto input = [](bool ms, i32 samples, bool an, f32 max, f32 key, bool comp, bool compKey) {
        CapabilityInput in;
        in.multisampleSupported = ms;
        in.multisample = samples;
        in.anisotropySupported = an;
        in.anisotropyMax = max;
        in.anisotropyKey = key;
        in.compressionSupported = comp;
        in.compressKey = compKey;
        return in;
    };
    // Anisotropy falls to 1.0 without support or for a key below 1, as with 0.5, and a key of 64
    // is clamped to the maximum of 16. Compression needs both support and the key. A sample count
    // of 0 or -2 disables multisampling.
    const CapabilityCase cases[] = {
        {"all off", input(false, 4, false, 1, 8, false, true), 0, 1.0f, 0,
         "g_enableMultiSample = false;\t// No Hardware Support\n"
         "g_AnisotropicSamples = 1.0;\t// No Hardware Support\n"
         "g_compressTextures = false\n"},
        {"multisample 4", input(true, 4, true, 16, 4, true, true), 1, 4.0f, 1,
         "g_enableMultiSample = true;\t\t// Enabled - 4 Samples\n"
         "g_AnisotropicSamples = 4.0;\n"
         "g_compressTextures = true\n"},
        {"multisample disabled", input(true, 0, true, 16, 1, true, false), 0, 1.0f, 0,
         "g_enableMultiSample = false;\t// Video Hardware has support, but disabled in configuration\n"
         "g_AnisotropicSamples = 1.0;\n"
         "g_compressTextures = false\n"},
        {"negative samples", input(true, -2, true, 16, 0.5f, false, true), 0, 1.0f, 0,
         "g_enableMultiSample = false;\t// Video Hardware has support, but disabled in configuration\n"
         "g_AnisotropicSamples = 1.0;\n"
         "g_compressTextures = false\n"},
        {"above maximum", input(false, 0, true, 16, 64, false, false), 0, 16.0f, 0,
         "g_enableMultiSample = false;\t// No Hardware Support\n"
         "g_AnisotropicSamples = 16.0;\n"
         "g_compressTextures = false\n"},
    };
    for (const CapabilityCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own directory and log, so Trace.log holds only this case's lines.
        testutil::TempDir dir;
        testutil::ChangeDir cd(dir.path());
        log_init(0);
        dnk::CRConf conf(nullptr);
        conf.fSetVar(dnk::RCONF_AnisotropicSamples, c.in.anisotropyKey);
        // applyCapabilities reads the configuration through this global. It is cleared again
        // before conf leaves scope.
        g_rconf = &conf;
        // A fresh object without file: only the setter above made it dirty.
        applyCapabilities(c.in);
        g_rconf = nullptr;
        // The log is closed before it is read, which also writes the 'Log Closed.' line that the
        // loop below skips.
        log_final();
        EXPECT_EQ(g_enableMultiSample, c.multiSample);
        EXPECT_FLOAT_EQ(g_AnisotropicSamples, c.aniso);
        EXPECT_EQ(g_compressTextures, c.compress);
        // A clamped value is written back; without the extension the key is left alone.
        EXPECT_FLOAT_EQ(conf.fGetvar(dnk::RCONF_AnisotropicSamples),
                        c.in.anisotropySupported ? c.aniso : c.in.anisotropyKey);
        // Strip the time stamps and compare the text.
        std::string log = testutil::readFile(dir.file("Trace.log")), text;
        // Splits the log into lines that keep their line feed. A last line without one still
        // counts.
        for (std::size_t pos = 0; pos < log.size();) {
            std::size_t end = log.find('\n', pos);
            std::string line = log.substr(pos, end == std::string::npos ? std::string::npos : end - pos + 1);
            pos = end == std::string::npos ? log.size() : end + 1;
            std::size_t stamp = line.find("] ");
            if (line.find("Log Closed.") != std::string::npos) continue;
            // Keeps only the text after the '] ' that ends each time stamp.
            text += line.substr(stamp + 2);
        }
        EXPECT_EQ(text, c.lines);
    }
}

}  // namespace

namespace {

TEST(WindowCallbacks, ResizeStoresSizeForTheCurrentMode) {
    dnk::CRConf conf(nullptr);
    g_rconf = &conf;
    u8 savedDone = g_initializationDone, savedMode = g_windowMode;
    i32 savedW = g_windowWidth, savedH = g_windowHeight;

    // Windowed_Width keeps its default of 800, and the object stays clean.
    g_initializationDone = 0;  // the call made at registration changes nothing
    onWindowResize(1000, 700);
    EXPECT_EQ(conf.iGetvar(dnk::RCONF_Windowed_Width), 800);
    EXPECT_FALSE(conf.isDirty());

    g_initializationDone = 1;
    // Mode 1 stores the size in the Windowed_ keys and leaves Width at 800. Mode 0, below, stores
    // it in Width and Height instead.
    g_windowMode = 1;
    onWindowResize(1000, 700);
    EXPECT_EQ(g_windowWidth, 1000);
    EXPECT_FLOAT_EQ(g_windowHeightF, 700.0f);
    EXPECT_EQ(conf.iGetvar(dnk::RCONF_Windowed_Width), 1000);
    EXPECT_EQ(conf.iGetvar(dnk::RCONF_Windowed_Height), 700);
    EXPECT_EQ(conf.iGetvar(dnk::RCONF_Width), 800);

    onWindowResize(0, 0);  // minimised: the last real size stays
    EXPECT_EQ(g_windowWidth, 1000);
    EXPECT_EQ(conf.iGetvar(dnk::RCONF_Windowed_Width), 1000);

    g_windowMode = 0;
    onWindowResize(1920, 1080);
    EXPECT_EQ(conf.iGetvar(dnk::RCONF_Width), 1920);
    EXPECT_EQ(conf.iGetvar(dnk::RCONF_Height), 1080);
    EXPECT_EQ(conf.iGetvar(dnk::RCONF_Windowed_Width), 1000);

    // A report of the size the window already has (the answer to the
    // client's own request, a size granted at the start) is no owner's
    // resize: nothing is saved.
    dnk::CRConf fresh(nullptr);
    g_rconf = &fresh;
    onWindowResize(1920, 1080);
    EXPECT_FALSE(fresh.isDirty());
    EXPECT_EQ(fresh.iGetvar(dnk::RCONF_Width), 800);

    g_rconf = nullptr;
    // Restores the globals so that later tests in this program see the values they had before.
    g_initializationDone = savedDone;
    g_windowMode = savedMode;
    g_windowWidth = savedW;
    g_windowHeight = savedH;
}

// Runs in a child process. The return value matters only if onWindowClose came back.
int closeOutsideEventDelivery(void*) {
    onWindowClose();
    return 7;  // not reached: the close ends the process with code 0
}

TEST(WindowCallbacks, CloseOutsideEventDeliveryExitsWithCode0) {
    // The close runs the whole shutdown before exit: its leak report of this
    // test program's own live blocks lands in the working directory.
    testutil::TempDir dir;
    testutil::ChangeDir inDir(dir.path());
    // The child's exit code must be 0, not the 7 that a return would give.
    EXPECT_EQ(testutil::runInChild(closeOutsideEventDelivery, nullptr), 0);
    EXPECT_NE(testutil::readFile(dir.file("memleak.log")).find("Memory Leak ["), std::string::npos);
}

TEST(FrameClock, FirstFrameValues) {
    // Before any frame the clock holds its start values.
    EXPECT_FLOAT_EQ(g_frameDelta, 1.0f);
    // The counter starts at the largest u32, so the first increment wraps it to 0.
    EXPECT_EQ(g_frameCounter, 0xFFFFFFFFu);
    g_frameCounter += 1;
    EXPECT_EQ(g_frameCounter, 0u);
    updateFrameTime();
    f32 first = g_frameTime;
    // The tick is the frame time in whole milliseconds, cut off rather than rounded. For example,
    // 1.2345 s gives 1234.
    EXPECT_EQ(g_tick.load(), static_cast<u32>(static_cast<double>(first) * 1000.0));
    updateFrameTime();
    EXPECT_GE(g_frameTime, first);
    // The delta is the difference between the two frame times, so it is at least 0.
    EXPECT_FLOAT_EQ(g_frameDelta, g_frameTime - first);
    // Puts the start values back for any test that checks them later.
    g_frameCounter = 0xFFFFFFFF;
    g_frameDelta = 1.0f;
}

}  // namespace
