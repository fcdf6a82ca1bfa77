#include "tryout/device_modules.h"

#include <array>

namespace kpa::tryout {

namespace {

// MicroPython's hardware, networking and port modules, with the older u-prefixed names that
// devices still answer to.
constexpr std::array<std::string_view, 34> modules = {
    "bluetooth", "btree",    "cryptolib", "dht",        "ds18x20",    "esp",     "esp32",
    "espnow",    "framebuf", "lcd160cr",  "lwip",       "machine",    "mimxrt",  "neopixel",
    "network",   "nrf",      "onewire",   "openamp",    "pyb",        "rp2",     "samd",
    "socket",    "ssl",      "stm",       "ubluetooth", "ucryptolib", "uctypes", "umachine",
    "unetwork",  "usocket",  "ussl",      "vfs",        "wipy",       "zephyr",
};

}  // namespace

std::span<const std::string_view> device_modules() { return modules; }

}  // namespace kpa::tryout
