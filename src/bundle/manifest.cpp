/*
 * Reads a YAML manifest into a value tree and checks that tree for the required fields. Loading
 * reports trouble by throwing Error with the file's name in front, while validation returns a flag
 * and a message.
 */
#include "bundle/manifest.h"

#include <QByteArray>
#include <QFile>

#include "bundle/error.h"
#include "bundle/paths.h"
#include "bundle/texts.h"
#include "bundle/yaml_document.h"

namespace kpa::bundle {

ManifestValue load_manifest(const std::filesystem::path& manifest_path) {
    const std::string name = to_utf8(manifest_path);
    QFile file(to_qstring(manifest_path));
    if (!file.open(QIODevice::ReadOnly)) {
        throw Error(name + ": cannot be opened: " + file.errorString().toStdString());
    }
    // readAll has no failure result of its own and may return partial data, so the file's error
    // state is checked before parsing.
    const QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError) {
        throw Error(name + ": cannot be read: " + file.errorString().toStdString());
    }
    file.close();
    return parse_yaml_document(std::string_view(bytes.constData(), bytes.size()), name);
}

// A field counts as present in either section, and a missing section counts as having none. The
// result keeps the order of required_fields.
std::vector<std::string_view> missing_fields(const ManifestValue& manifest) {
    const ManifestValue* application = find_key(manifest, "application");
    const ManifestValue* system_requirements = find_key(manifest, "system_requirements");
    std::vector<std::string_view> missing;
    for (const std::string_view field : required_fields) {
        const bool present =
            (application != nullptr && find_key(*application, field) != nullptr) ||
            (system_requirements != nullptr && find_key(*system_requirements, field) != nullptr);
        if (!present) {
            missing.push_back(field);
        }
    }
    return missing;
}

std::pair<bool, std::string> validate_manifest(const ManifestValue& manifest) {
    const std::vector<std::string_view> missing = missing_fields(manifest);
    // Only the first missing field is named, so the user learns of further ones in later attempts.
    if (!missing.empty()) {
        return {false, std::string(texts::missing_field_prefix) + std::string(missing.front()) +
                           ".\n" + std::string(texts::see_documentation)};
    }
    return {true, ""};
}

}  // namespace kpa::bundle
