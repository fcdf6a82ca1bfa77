/*
 * Plain text helpers on problems, which read only their arguments and return new strings.
 */
#include "bundle/problem.h"

#include <string_view>

#include "texts/texts.h"

namespace kpa::bundle {

std::string without_shipping_advice(const std::string& message) {
    for (const std::string_view advice :
         {texts::shipping_advice_suffix, texts::secret_advice_suffix}) {
        // Only a suffix at the very end is cut, and at most one, since the first match returns.
        if (message.ends_with(advice)) {
            return message.substr(0, message.size() - advice.size());
        }
    }
    return message;
}

std::string note_line(const Problem& note) {
    if (note.path.empty()) {
        return note.message;
    }
    return note.path + (note.line ? ":" + std::to_string(*note.line) : std::string()) + ": " +
           note.message;
}

}  // namespace kpa::bundle
