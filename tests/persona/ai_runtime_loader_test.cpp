// The AI runtime as an engine finds it: the folders it looks in and what it
// says about each, hot arrival of the runtime, and the accelerator's failure.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/sim/machine_control.h"
#include "tests/support/child_process.h"
#include "tests/support/output_capture.h"
#include "tests/support/temp_dir.h"

namespace ai_runtime_loader_test {

namespace {

// A copy of the probe program in a fresh folder, so "<exe folder>models/" is ours.
struct ProbeFolder {
    // Declared before exe, whose initialiser reads dir.path(); members are built in declaration
    // order, so swapping the two would read a folder that does not exist yet.
    TempDir dir;
    // The folder with its trailing slash, not the program's path: file names are appended to it
    // directly, and the expected output spells folders the same way.
    std::string exe = dir.path() + "/";
    ProbeFolder() {
        std::filesystem::copy_file(builtProgram("vocari-ai-probe"), exe + "vocari-ai-probe");
    }
    // Runs the copied probe once with the given step words and answers its standard output. Each
    // run is a new process, so steps that must share the loader's state go into one call. The
    // checks are EXPECT because ASSERT cannot be used in a function that returns a value.
    std::string run(std::vector<std::string> steps, std::map<std::string, std::string> env = {}) {
        steps.insert(steps.begin(), exe + "vocari-ai-probe");
        // A case that names no folder gets the unset marker, so that the list of folders looked in
        // starts at models/ and does not depend on the environment of the test run.
        if (!env.count("VOCARI_MODEL_DIR")) env["VOCARI_MODEL_DIR"] = "\x01unset";
        ChildProcess probe(steps, env);
        EXPECT_TRUE(probe.wait(std::chrono::seconds(60)));
        EXPECT_EQ(probe.exitCode(), 0) << probe.err();
        return probe.out();
    }
};

// The temporary stream closes at the end of the statement, so the text is on disk before the next
// step. It creates no folder: the parent must exist already.
void writeFile(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

// The complete line, newline included, so a match also proves that nothing follows the folder
// list. `lookedIn` holds the folders in search order, joined by ", ", each with its slash and,
// where the loader found something it could not use, the reason in parentheses.
std::string missingLine(const std::string& lookedIn) {
    return "[rvc] DirectML probe deferred (runtime not loaded): the AI runtime (onnxruntime.dll with DirectML.dll) is "
           "not available yet (looked in: " +
           lookedIn + "). The AI runtime downloads with the voice packs; open Vocari and let the first-run download finish.\n";
}

// A failure a case injects lives in the simulated machine, which every case
// of the program shares: it must not reach the next case's probe.
class AiRuntimeLoader : public testing::Test {
protected:
    // Runs even when an ASSERT ended the test early, so the failure is cleared on that path too.
    void TearDown() override { EXPECT_EQ(clearFailures(), ""); }
};

}  // namespace

// All steps run in one process, which is what makes this a hot arrival: three queries find no
// libraries, the two puts bring them, and two more queries find them. Hence three refusals and two
// acceptances below, but each log line only once.
TEST_F(AiRuntimeLoader, MissingRuntimePrintsOnceThenArrivesWithoutRestart) {
    ProbeFolder probe;
    const std::string models = probe.exe + "models/";
    const std::string out = probe.run({"query", "query", "query", "put", VOCARI_ORT_LIBRARY, models + "onnxruntime.dll",
                                       "put", VOCARI_DIRECTML_STANDIN, models + "DirectML.dll", "query", "query",
                                       "modules"});
    // With no folder configured, models/ comes first and the program's own folder second. Neither
    // holds a runtime file at that point, so neither carries a reason.
    const std::string missing = missingLine(models + ", " + probe.exe);
    EXPECT_EQ(countOf(out, missing), 1u) << out;
    EXPECT_EQ(countOf(out, "answer available=0 reason=runtime\n"), 3u) << out;
    EXPECT_EQ(countOf(out, "[rvc] AI voices available (DirectML ok)\n"), 1u) << out;
    EXPECT_EQ(countOf(out, "answer available=1 reason=\n"), 2u) << out;
    EXPECT_NE(out.find("module " + models + "DirectML.dll\n"), std::string::npos) << out;
    EXPECT_NE(out.find("module " + models + "onnxruntime.dll\n"), std::string::npos) << out;
    // Compares positions in the output; the counts above have already shown that both texts are
    // there.
    EXPECT_LT(out.find(missing), out.find("available (DirectML ok)"));
    EXPECT_EQ(out.find("[rvc] loaded"), std::string::npos) << "the loader names no library it loads\n" << out;
}

TEST_F(AiRuntimeLoader, EachFolderSaysWhyItFailed) {
    ProbeFolder probe;
    TempDir modelDir;
    const std::string configured = modelDir.path() + "/";
    // The entry for models/ is expected without a reason, so a directory of that name counts as no
    // library at all.
    std::filesystem::create_directories(probe.exe + "models/onnxruntime.dll");  // a directory is not the file
    std::filesystem::copy_file(VOCARI_ORT_LIBRARY, probe.exe + "onnxruntime.dll");
    // The variable is given without a trailing slash while the expected line has one, so the
    // loader has to add it.
    const std::string out = probe.run({"query"}, {{"VOCARI_MODEL_DIR", modelDir.path()}});
    EXPECT_NE(out.find(missingLine(configured + ", " + probe.exe + "models/, " + probe.exe +
                                   " (runtime pack incomplete: DirectML.dll not there yet)")),
              std::string::npos)
        << out;
}

// The two folders fail in opposite ways. The configured one has a broken DirectML.dll beside a
// good onnxruntime.dll, and the reason names DirectML.dll; models/ has it the other way round, and
// its reason names no file. All three folders are listed, so a failed load does not end the
// search.
TEST_F(AiRuntimeLoader, AFolderWhoseLibrariesFailToLoadSaysWhichOne) {
    ProbeFolder probe;
    TempDir modelDir;
    const std::string configured = modelDir.path() + "/", models = probe.exe + "models/";
    std::filesystem::create_directories(models);
    writeFile(configured + "DirectML.dll", "not a library");
    std::filesystem::copy_file(VOCARI_ORT_LIBRARY, configured + "onnxruntime.dll");
    std::filesystem::copy_file(VOCARI_DIRECTML_STANDIN, models + "DirectML.dll");
    writeFile(models + "onnxruntime.dll", "not a library");
    const std::string out = probe.run({"query"}, {{"VOCARI_MODEL_DIR", modelDir.path()}});
    EXPECT_NE(out.find(missingLine(configured + " (DirectML.dll present but failed to load), " + models +
                                   " (present but failed to load), " + probe.exe)),
              std::string::npos)
        << out;
}

// The shared providers library is loaded when it is there and ignored when it
// is missing or does not load.
TEST_F(AiRuntimeLoader, TheProvidersLibraryIsOptional) {
    // The number shown by the trace on a failure is 0 for none, 1 for loadable and 2 for broken.
    enum Providers { kNone, kLoadable, kBroken };
    for (Providers providers : {kNone, kLoadable, kBroken}) {
        SCOPED_TRACE(int(providers));
        // A new folder for each round, as copy_file fails when the target is already there.
        ProbeFolder probe;
        const std::string models = probe.exe + "models/";
        std::filesystem::create_directories(models);
        std::filesystem::copy_file(VOCARI_ORT_LIBRARY, models + "onnxruntime.dll");
        std::filesystem::copy_file(VOCARI_DIRECTML_STANDIN, models + "DirectML.dll");
        if (providers == kLoadable)
            std::filesystem::copy_file(VOCARI_DIRECTML_STANDIN, models + "onnxruntime_providers_shared.dll");
        if (providers == kBroken) writeFile(models + "onnxruntime_providers_shared.dll", "not a library");
        const std::string out = probe.run({"query", "modules"});
        EXPECT_NE(out.find("answer available=1 reason=\n"), std::string::npos) << out;
        // A broken file must be missing from the module list just as an absent one is, while the
        // answer above stays available in all three rounds.
        EXPECT_EQ(countOf(out, "module " + models + "onnxruntime_providers_shared.dll\n"),
                  providers == kLoadable ? 1u : 0u)
            << out;
    }
}

TEST_F(AiRuntimeLoader, TheMeasurementIsReportedOnlyWhileAiVoicesAreAvailable) {
    const std::string none = "measurement measured=0 blocks=0 median=0 worst=0 deadline=0\n";
    const std::string measured = "measurement measured=1 blocks=40 median=16.7 worst=18.5 deadline=20\n";
    ProbeFolder probe;
    const std::string models = probe.exe + "models/";
    // The verdict comes while the runtime is still missing: the query before it and the one after
    // it both report zeros, which makes the count of two. The same measurement shows up in the
    // last query, after the libraries arrive, without a second verdict.
    std::string out = probe.run({"query", "verdict", "query", "put", VOCARI_ORT_LIBRARY, models + "onnxruntime.dll",
                                 "put", VOCARI_DIRECTML_STANDIN, models + "DirectML.dll", "query"});
    // Searching for the two lines joined together also checks that the measurement directly
    // follows its answer.
    EXPECT_EQ(countOf(out, "answer available=0 reason=runtime\n" + none), 2u) << out;
    EXPECT_EQ(countOf(out, "answer available=1 reason=\n" + measured), 1u) << out;

    // A second folder with a complete runtime, where only the accelerator fails: a measurement
    // given beforehand must stay hidden for that reason as well.
    ProbeFolder failing;
    std::filesystem::create_directories(failing.exe + "models/");
    std::filesystem::copy_file(VOCARI_ORT_LIBRARY, failing.exe + "models/onnxruntime.dll");
    std::filesystem::copy_file(VOCARI_DIRECTML_STANDIN, failing.exe + "models/DirectML.dll");
    FailureSpec failure;
    failure.call = "DMLCreateDevice";
    failure.count = 1;
    ASSERT_EQ(injectFailure(failure), "");
    out = failing.run({"verdict", "query"});
    EXPECT_EQ(countOf(out, "answer available=0 reason=directml\n" + none), 1u) << out;
}

TEST_F(AiRuntimeLoader, ConfiguredFolderWinsOverTheOneBesideTheEngine) {
    ProbeFolder probe;
    TempDir modelDir;
    // Both folders get a complete, loadable runtime, so only the search order can decide which one
    // is used.
    for (const std::string& folder : {modelDir.path() + "/", probe.exe + "models/"}) {
        std::filesystem::create_directories(folder);
        std::filesystem::copy_file(VOCARI_ORT_LIBRARY, folder + "onnxruntime.dll");
        std::filesystem::copy_file(VOCARI_DIRECTML_STANDIN, folder + "DirectML.dll");
    }
    const std::string out = probe.run({"query", "modules"}, {{"VOCARI_MODEL_DIR", modelDir.path()}});
    EXPECT_NE(out.find("module " + modelDir.path() + "/onnxruntime.dll\n"), std::string::npos) << out;
    // Searched without the "module " prefix, so any mention of the second folder's library fails
    // the test, not just a loaded one.
    EXPECT_EQ(out.find(probe.exe + "models/onnxruntime.dll"), std::string::npos) << out;
    EXPECT_NE(out.find("answer available=1 reason=\n"), std::string::npos) << out;
}

TEST_F(AiRuntimeLoader, AcceleratorFailureHoldsForTheProcess) {
    ProbeFolder probe;
    const std::string models = probe.exe + "models/";
    std::filesystem::create_directories(models);
    std::filesystem::copy_file(VOCARI_ORT_LIBRARY, models + "onnxruntime.dll");
    std::filesystem::copy_file(VOCARI_DIRECTML_STANDIN, models + "DirectML.dll");
    FailureSpec failure;
    failure.call = "DMLCreateDevice";
    failure.count = 1;  // only the first attempt fails; the verdict must still hold
    ASSERT_EQ(injectFailure(failure), "");
    // A second attempt would succeed, as the injected failure is used up by the first. Two
    // directml answers therefore show that the second query reuses the verdict, and the single
    // UNAVAILABLE line shows that it does not report it again.
    const std::string out = probe.run({"query", "query"});
    EXPECT_NE(out.find("[rvc] DirectML unavailable: DMLCreateDevice failed"), std::string::npos) << out;
    EXPECT_EQ(countOf(out, "[rvc] AI voices UNAVAILABLE on this machine\n"), 1u) << out;
    EXPECT_EQ(countOf(out, "answer available=0 reason=directml\n"), 2u) << out;
}

}  // namespace ai_runtime_loader_test
