/*
 * Has Python's zipfile describe an archive as JSON and turns that into C++ values. The script
 * prints one object after reading every entry, so a failure on the way leaves no output to parse.
 * Entries travel as a list, which keeps their order and repeated names.
 */
#include "support/zip_reader.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include "host/paths.h"
#include "support/test_support.h"

namespace kpa::test {

namespace {

// The contents are sent as hex to survive JSON. The mode is the upper half of the external
// attributes: 0x81a40000 >> 16 is 0x81a4, octal 100644, a regular file with mode 644.
constexpr const char* python_reader = R"(
import json, sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as z:
    print(json.dumps({
        "testzip": z.testzip(),
        "entries": [{"name": i.filename, "method": i.compress_type, "time": list(i.date_time),
                     "utf8": bool(i.flag_bits & 0x800), "mode": i.external_attr >> 16,
                     "content": z.read(i).hex()} for i in z.infolist()],
    }))
)";

}  // namespace

std::vector<std::string> ZipContents::names() const {
    std::vector<std::string> result;
    for (const ZipEntry& entry : entries) {
        result.push_back(entry.name);
    }
    return result;
}

ZipContents read_zip(const std::filesystem::path& archive) {
    const ProcessResult result =
        run_process(python_program(), {"-c", python_reader, host::to_qstring(archive)});
    // Records a failure but does not stop: empty output then parses to an empty object, and the
    // caller gets no entries with `intact` false.
    EXPECT_EQ(result.exit_code, 0) << "python3 (scripts/install-deps installs it): " << result.err;
    const QJsonObject view =
        QJsonDocument::fromJson(QByteArray::fromStdString(result.out)).object();
    ZipContents contents;
    contents.intact = view.contains("testzip") && view["testzip"].isNull();
    contents.first_bad_name = view["testzip"].toString().toStdString();
    for (const QJsonValue& item : view["entries"].toArray()) {
        ZipEntry entry;
        entry.name = item["name"].toString().toStdString();
        entry.bytes = QByteArray::fromHex(item["content"].toString().toLatin1()).toStdString();
        entry.method = item["method"].toInt();
        for (const QJsonValue& part : item["time"].toArray()) {
            entry.time.push_back(part.toInt());
        }
        entry.utf8_name = item["utf8"].toBool();
        entry.mode = item["mode"].toInt();
        contents.entries.push_back(std::move(entry));
    }
    return contents;
}

}  // namespace kpa::test
