#include "bundle/problem.h"

#include <string_view>

#include "texts/texts.h"

namespace kpa::bundle {

std::string without_shipping_advice(const std::string& message) {
    constexpr std::string_view advice = texts::shipping_advice_suffix;
    return message.ends_with(advice) ? message.substr(0, message.size() - advice.size()) : message;
}

}  // namespace kpa::bundle
