// The compile server's compilers reuse one WebAssembly instance for source after source: what
// each source gives must be what a fresh instance gives, whatever came before it.
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <string>
#include <vector>

#include "host/paths.h"
#include "support/test_support.h"

namespace kpa::test {
namespace {

namespace fs = std::filesystem;

struct Source {
    std::string name;
    std::string bytes;
    // Empty: it compiles; else a piece of its diagnostics.
    std::string failure;
};

TEST(CompilerReuse, EverySourceGivesWhatAFreshInstanceGivesWhateverCameBefore) {
    const std::string app =
        "import time\n\nclass Tick:\n    def next(self, n=1.5):\n        return [n, 'grüß']\n";
    // In this order: a failure after a success and a success after each kind of failure, the same
    // source once more after all of them.
    const std::vector<Source> sources = {
        {"app.py", app, ""},
        {"broken.py", "x = 1\ndef f(:\n    pass\n", "SyntaxError"},
        {"zeit é.py", "GREETING = 'grüß'\n", ""},
        {"shift.py", "x = 1 << 10000000\n", "MemoryError"},
        {"after.py", "def f(a, *b, **c):\n    return {a: b}\n", ""},
        // The compiler's heap runs out even for its error, and it stops without a result.
        {"long.py", "x = \"" + std::string(1100000, 'a') + "\"\n", "stopped without a result"},
        {"app.py", app, ""},
        {"outside.py", "return 1\n", "SyntaxError"},
        {"empty.py", "", ""},
    };
    TempDir dir;
    QStringList arguments{host::to_qstring(source_dir() / "mpy-cross" / "reuse_probe.cjs"),
                          host::to_qstring(compiler_base() / "mpy-cross")};
    for (std::size_t i = 0; i < sources.size(); ++i) {
        const fs::path path = dir / std::to_string(i) / host::from_utf8(sources[i].name);
        write_file(path, sources[i].bytes);
        arguments << host::to_qstring(path);
    }

    const ProcessResult probe = run_process(node_program(), arguments);
    ASSERT_EQ(probe.exit_code, 0) << probe.err;
    const QJsonObject report =
        QJsonDocument::fromJson(QByteArray::fromStdString(probe.out)).object();
    EXPECT_EQ(report["instances"].toInt(), 1);
    // Ready for the next source: its memory is again that of a new instance, and so is its stack
    // pointer when the next run begins.
    EXPECT_TRUE(report["memoryAsInstantiated"].toBool());
    EXPECT_EQ(report["stackPointers"].toInt(), 1);
    const QJsonArray results = report["results"].toArray();
    ASSERT_EQ(results.size(), static_cast<qsizetype>(sources.size()));
    for (std::size_t i = 0; i < sources.size(); ++i) {
        SCOPED_TRACE(sources[i].name);
        const QJsonObject fresh = results[i].toObject()["fresh"].toObject();
        EXPECT_EQ(results[i].toObject()["reused"].toObject(), fresh);
        const std::string err =
            QJsonDocument(fresh["err"].toArray()).toJson(QJsonDocument::Compact).toStdString();
        if (sources[i].failure.empty()) {
            EXPECT_EQ(fresh["status"].toInt(), 0) << err;
            EXPECT_TRUE(fresh["mpy"].isString());
        } else {
            EXPECT_NE(fresh["status"].toInt(), 0);
            EXPECT_NE(err.find(sources[i].failure), std::string::npos) << err;
            EXPECT_TRUE(fresh["mpy"].isNull());
        }
    }
}

}  // namespace
}  // namespace kpa::test
