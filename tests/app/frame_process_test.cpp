// The client as a process: start-up, clean close, fatal configuration.
#include <gtest/gtest.h>

#include <regex>
#include <filesystem>
#include <string>
#include <vector>

#include "client_process.h"

namespace {

using clienttest::ClientProcess;
using clienttest::contains;

// The log with every time stamp replaced by '|', so that line starts (and
// lines continued without a line feed) stay visible.
std::string unstamped(const std::string& log) {
    return std::regex_replace(log, std::regex("\\[\\d+\\.\\d{5}\\] "), "|");
}

// Each piece occurs after the previous one; returns the first piece out of order.
std::string firstOutOfOrder(const std::string& text, const std::vector<std::string>& pieces) {
    std::size_t at = 0;
    for (const std::string& piece : pieces) {
        std::size_t found = text.find(piece, at);
        if (found == std::string::npos) return piece;
        at = found + piece.size();
    }
    return "";
}

TEST_F(ClientProcess, ClosesCleanlyOnTerminate) {
    testutil::writeFile(dir.file("durnak.cfg"), "AnisotropicSamples = 0.5\n");
    testutil::ProcessResult r = run(3.0);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    std::string log = file("Trace.log");
    for (const char* line : {"Vandrel Client - Startup\n", "DEBUG Build\n", "Trying to create Rendering Surface / Window (800x600)\n",
                             " ~ ~ ~ ~ ~ VIDEO  CARD ~ ~ ~ ~ ~\n", "g_AnisotropicSamples = 1.0;\n",
                             "g_initializationDone = true;\n", "Got vdFinal\n", "g_initializationDone = false;\n",
                             "Log Closed.\n"})
        EXPECT_TRUE(contains(log, line)) << line << "\n" << log;
    EXPECT_LT(log.find("g_initializationDone = true;"), log.find("Got vdFinal"));
    // The start-up and shutdown lines in their order, nothing else between
    // the lines that belong together.
    const std::string text = unstamped(log);
    std::vector<std::string> order = {
        "|Vandrel Client - Startup\n|Version: 1.0.0 - Build ",
        "\n|DEBUG Build\n",
        "|Trying to create Rendering Surface / Window (800x600)\n| ~ ~ ~ ~ ~ VIDEO  CARD ~ ~ ~ ~ ~\n|Vendor: ",
        "\n|Renderer: ",
        "\n|GL Version: ",
        "\n|Acceleration: ",
        ", Is20Capable: Yes\n|Max Vertex Uniforms: ",
        "\n|Max Fragment Uniforms: ",
        "\n|Supports UBO's: ",
        "\n|Supports Vertex Shader: Yes\n|Supports Fragment Shader: Yes\n|Max Lights: ",
        "| ~ ~ ~ ~ ~ ~ ~ ~ ~ ~ ~ ~ ~ ~ ~ ~\n|",
        "|g_enableMultiSample = ",
        "\n|g_AnisotropicSamples = 1.0;",
        "\n|g_compressTextures = false\n",
        "|g_initializationDone = true;\n",
        "|Got vdFinal\n|g_initializationDone = false;\n",
    };
    EXPECT_EQ(firstOutOfOrder(text, order), "") << text;
    // The acceleration line has no line feed: the next line (the question,
    // which is logged too) continues it.
    if (contains(text, "|Acceleration: No,")) {
        EXPECT_TRUE(contains(text, "\n|Hardware Accelleration Disabled - (Driver Problem?)|MessageBox 'Video Card "
                                   "Hardware Acceleration Error': It seems that your Video Hardware"))
            << text;
        EXPECT_LT(text.find("Hardware Accelleration Disabled"), text.find("|g_enableMultiSample = "));
    }
    EXPECT_TRUE(text.size() >= 13 && text.substr(text.size() - 13) == "|Log Closed.\n") << text;
    EXPECT_FALSE(testutil::fileExists(dir.file("memleak.log"))) << file("memleak.log");
    // The clamped value and every missing key are written back.
    std::string cfg = file("durnak.cfg");
    EXPECT_TRUE(contains(cfg, "AnisotropicSamples = 1.000000\n")) << cfg;
    EXPECT_TRUE(contains(cfg, "VFSReadFolder = true\n")) << cfg;
}

// Seconds of the log's clock on the line that holds text; -1 when none does.
double stampOf(const std::string& log, const std::string& text) {
    std::size_t at = log.find(text);
    if (at == std::string::npos) return -1;
    std::size_t open = log.rfind('[', at);
    return open == std::string::npos ? -1 : std::atof(log.c_str() + open + 1);
}

TEST_F(ClientProcess, SlowConfigurationFallsBackToDefaultsAndIsKept) {
    // Each comparison of the two 8 MiB strings is one costly instruction.
    const std::string cfg =
        "Width = 1024\n"
        "Windowed_Width = 1024\n"
        "a = 'x'\n"
        "for i = 1, 23 do a = a .. a end\n"
        "b = 'x'\n"
        "for i = 1, 23 do b = b .. b end\n"
        "while a == b do end\n";
    testutil::writeFile(dir.file("durnak.cfg"), cfg);
    testutil::ProcessResult r = run(0.5, "requesting map 'prontera'");
    EXPECT_EQ(r.exitCode, 0) << r.err;
    const std::string log = file("Trace.log");
    const std::string limitLine =
        "RConf: load 'durnak.cfg' - time limit of 1 s exceeded. - Falling back to default values\n";
    const std::string keptLine = "RConf: save 'durnak.cfg' - the file that did not load is kept as 'durnak.cfg.bak'\n";
    for (const std::string& line : {limitLine, std::string("Trying to create Rendering Surface / Window (800x600)\n"),
                                    std::string("requesting map 'prontera'\n"), keptLine})
        EXPECT_TRUE(contains(log, line)) << line << "\n" << log;
    // The load gives up after 1 s of its thread's own time, which a machine
    // busy with other work stretches; the bounds are far below the minutes
    // the loop would run.
    double limitAt = stampOf(log, limitLine);
    EXPECT_GE(limitAt, 0.0) << log;
    EXPECT_LT(limitAt - stampOf(log, "Vandrel Client - Startup"), 30.0) << log;
    EXPECT_LT(stampOf(log, "requesting map 'prontera'"), 40.0) << log;
    EXPECT_TRUE(contains(r.err, keptLine)) << r.err;
    EXPECT_EQ(file("durnak.cfg.bak"), cfg);
    const std::string rewritten = file("durnak.cfg");
    EXPECT_TRUE(contains(rewritten, "-- This Configuration is Autogenerated\n")) << rewritten;
    EXPECT_TRUE(contains(rewritten, "\nWindowed_Width = 800\n")) << rewritten;
}

TEST_F(ClientProcess, OnlyTheExactToolWordRunsTheTool) {
    // Another spelling is no tool call: the client starts.
    testutil::PrivateDisplay display;
    testutil::ProcessResult r = testutil::runProcess({testutil::exePath(), "Extractmap", "prontera", "out"},
                                                     dir.path(), 60, {display.env()}, 2.0);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(contains(file("Trace.log"), "g_initializationDone = true;\n")) << r.out;
    EXPECT_FALSE(contains(r.out, "extractmap")) << r.out;
}

TEST_F(ClientProcess, AnsweringNoToSoftwareRenderingEndsWithCode1) {
    if (!testutil::fileExists("/usr/bin/script")) GTEST_SKIP() << "needs script(1) for a terminal";
    // The question is asked only on a terminal; script(1) gives the client one.
    const std::string command = "printf 'n\\n' | /usr/bin/script -qec '" + testutil::exePath() + "' /dev/null";
    testutil::PrivateDisplay display;
    testutil::ProcessResult r = testutil::runProcess({"/bin/sh", "-c", command}, dir.path(), 60, {display.env()});
    const std::string text = unstamped(file("Trace.log"));
    if (contains(text, "|Acceleration: Yes,")) GTEST_SKIP() << "hardware renderer: no question asked";
    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    // exit(1) runs the shutdown.
    EXPECT_TRUE(contains(text, "\n|Hardware Accelleration Disabled - (Driver Problem?)|MessageBox 'Video Card "
                               "Hardware Acceleration Error': "))
        << text;
    EXPECT_TRUE(contains(text, "(not guaranteed to work!) ?\n\n|No HWAccel found - user choiced to abort.|Got "
                               "vdFinal\n|g_initializationDone = false;\n"))
        << text;
    EXPECT_TRUE(text.size() >= 13 && text.substr(text.size() - 13) == "|Log Closed.\n") << text;
    EXPECT_FALSE(testutil::fileExists(dir.file("memleak.log"))) << file("memleak.log");
    EXPECT_TRUE(contains(file("durnak.cfg"), "-- This Configuration is Autogenerated\n"));
}

TEST_F(ClientProcess, StartMapLoadsAndEverythingIsReleasedAtExit) {
    // The start script asks for "prontera": the demonstration map of our own tools.
    putDemoMap();
    testutil::ProcessResult r = run(1.0, "map 'prontera' is active\n");
    EXPECT_EQ(r.exitCode, 0) << r.err;
    const std::string log = file("Trace.log");
    EXPECT_TRUE(contains(log, "Scene(prontera): 19x19 Sections (Total: 361)")) << log;
    EXPECT_TRUE(contains(log, "map 'prontera' is active\n")) << log;
    EXPECT_TRUE(contains(log, "font_load(dnkData/font/system_14pt.fnt): done")) << log;
    // Scene, model and textures all came back before their managers stopped.
    EXPECT_FALSE(contains(log, "still referenced")) << log;
    // The close is quiet: dnkFinal's deactivation is in force before its
    // camera and scene handles go.
    for (const char* line : {"this camera is active", "is currently active", "scene released", "Unfree'd Handle"})
        EXPECT_FALSE(contains(log, line)) << line << "\n" << log;
    EXPECT_FALSE(testutil::fileExists(dir.file("memleak.log"))) << file("memleak.log");
    EXPECT_TRUE(contains(log, "Log Closed.\n"));
}

TEST_F(ClientProcess, UnsupportedColourDepthIsFatal) {
    const std::string cfg = "BPP = 24\n";
    testutil::writeFile(dir.file("durnak.cfg"), cfg);
    testutil::ProcessResult r = run(-1);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(contains(r.err, "Unhandled Exception")) << r.err;
    EXPECT_TRUE(contains(r.err, "BPP Error - Only 16 or 32 BPP are Supported - Check your configuration!")) << r.err;
    std::string log = file("Trace.log");
    EXPECT_TRUE(contains(log, "fatal Error occured, Message:\n")) << log;
    EXPECT_FALSE(contains(log, "Log Closed.")) << log;
    // The handler ends the process without the shutdown: the file is left alone.
    EXPECT_EQ(file("durnak.cfg"), cfg);
}

}  // namespace
