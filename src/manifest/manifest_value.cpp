#include "manifest/manifest_value.h"

namespace kpa::manifest {

const ManifestValue* find_key(const ManifestValue& node, std::string_view key) {
    const auto* mapping = std::get_if<Mapping>(&node.value);
    if (mapping == nullptr) {
        return nullptr;
    }
    for (const ManifestEntry& entry : mapping->entries) {
        const auto* text = std::get_if<std::string>(&entry.key.value);
        if (text != nullptr && *text == key) {
            return &entry.value;
        }
    }
    return nullptr;
}

}  // namespace kpa::manifest
