/* SPDX-License-Identifier: BSD-2-Clause */
/*
 * config.cpp --
 *
 *	Reads the emulated device list from JSON text and supplies the
 *	built-in default. Every value is checked for type and range, and every
 *	unknown key, key given twice and string holding a NUL is refused, so a
 *	typing error in a configuration shows up as a message instead of a
 *	silently different device.
 */
#include "config.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "chip.h"
#include "flash_parts.h"
#include "flash_sfdp.h"

namespace d2xxemu {

using nlohmann::json;

namespace {

/* A failed check: where in the document and what is wrong. */
struct ConfigError {
    std::string message;
};

/*
 * fail --
 *	Takes the location and the problem; throws a ConfigError joining them.
 */
[[noreturn]] void fail(const std::string &where, const std::string &problem)
{
    throw ConfigError{where + ": " + problem};
}

/* Deepest nesting of arrays and objects a configuration may have; the
 * schema itself needs five levels. */
constexpr int kMaxDepth = 32;

/* Longest piece of the document quoted in a message, in bytes. */
constexpr size_t kMaxQuoted = 40;

/*
 * shorten --
 *	Takes text from the document; returns it whole when short, else its
 *	first bytes (not cutting a UTF-8 character) followed by "..." and the
 *	full length, so that a message never repeats a large value.
 */
std::string shorten(const std::string &text)
{
    if (text.size() <= kMaxQuoted) {
        return text;
    }
    size_t cut = kMaxQuoted;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) {
        cut--;
    }
    return text.substr(0, cut) + "... (" + std::to_string(text.size()) + " bytes)";
}

/*
 * describe --
 *	Takes a JSON value; returns its text for a message, shortened.
 */
std::string describe(const json &value)
{
    return shorten(value.dump());
}

/*
 * quoteText --
 *	Takes a string from the document; returns it shortened in double
 *	quotes, a NUL byte written as its JSON escape so that the message
 *	stays one C string.
 */
std::string quoteText(const std::string &text)
{
    std::string shown;
    for (char c : shorten(text)) {
        if (c == '\0') {
            shown += "\\u0000";
        } else {
            shown += c;
        }
    }
    return "\"" + shown + "\"";
}

/*
 * checkDepth --
 *	Takes the JSON text; throws when arrays and objects nest deeper than
 *	kMaxDepth (strings are skipped, so brackets inside them do not count).
 *	Runs before the parser, so no deep value is ever built or printed.
 */
void checkDepth(const std::string &text)
{
    int depth = 0;
    bool inString = false;
    for (size_t i = 0; i < text.size(); i++) {
        char c = text[i];
        if (inString) {
            if (c == '\\') {
                i++;
            } else if (c == '"') {
                inString = false;
            }
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (++depth > kMaxDepth) {
                fail("top level", "nested deeper than " + std::to_string(kMaxDepth) + " levels (at byte " +
                                      std::to_string(i) + ")");
            }
        } else if (c == ']' || c == '}') {
            depth--;
        }
    }
}

/*
 * KeyChecker --
 *	A pass of the parser's event interface over the text that refuses an
 *	object holding one key twice. The document parser would keep the
 *	last value and drop the others without a word, so a configuration
 *	that says "type" twice would describe a device other than the one its
 *	author reads. It keeps the path to the value being read so that the
 *	message names the object ("devices[0].spi[1]: duplicate key ...").
 */
class KeyChecker : public nlohmann::json_sax<json> {
public:
    bool null() override { return element(); }
    bool boolean(bool) override { return element(); }
    bool number_integer(number_integer_t) override { return element(); }
    bool number_unsigned(number_unsigned_t) override { return element(); }
    bool number_float(number_float_t, const string_t &) override { return element(); }
    bool string(string_t &) override { return element(); }
    bool binary(binary_t &) override { return element(); }
    bool start_object(std::size_t) override { return open(false); }
    bool start_array(std::size_t) override { return open(true); }
    bool end_object() override { return close(); }
    bool end_array() override { return close(); }

    bool key(string_t &name) override
    {
        Frame &top = frames_.back();
        if (!top.keys.insert(name).second) {
            fail(location(), "duplicate key " + quoteText(name));
        }
        top.key = name;
        return true;
    }

    bool parse_error(std::size_t, const std::string &, const nlohmann::detail::exception &error) override
    {
        throw error; /* caught as the parser's own error, message and all */
    }

private:
    /* One open array or object: the elements seen so far (array), the
     * keys and the last of them (object). */
    struct Frame {
        bool array;
        size_t elements = 0;
        std::string key;
        std::set<std::string> keys;
    };

    /* A value begins: it is the next element of an enclosing array. */
    bool element()
    {
        if (!frames_.empty() && frames_.back().array) {
            frames_.back().elements++;
        }
        return true;
    }

    bool open(bool array)
    {
        element();
        frames_.push_back(Frame{array, 0, {}, {}});
        return true;
    }

    bool close()
    {
        frames_.pop_back();
        return true;
    }

    /* The path of the innermost open object, in the messages' form. */
    std::string location() const
    {
        std::string path;
        for (size_t i = 0; i + 1 < frames_.size(); i++) {
            const Frame &frame = frames_[i];
            if (frame.array) {
                path += "[" + std::to_string(frame.elements - 1) + "]";
            } else {
                path += (i == 0 ? "" : ".") + shorten(frame.key);
            }
        }
        return path.empty() ? "top level" : path;
    }

    std::vector<Frame> frames_;
};

/*
 * checkKeys --
 *	Takes the JSON text; throws a ConfigError naming the first object that
 *	holds a key twice, or the parser's error for text that is no JSON.
 */
void checkKeys(const std::string &text)
{
    KeyChecker checker;
    json::sax_parse(text, &checker);
}

/*
 * parseMessage --
 *	Takes the parser's message; returns it with the piece of the document
 *	it quotes ("last read: '...'") shortened.
 */
std::string parseMessage(const std::string &message)
{
    static const std::string marker = "last read: '";
    size_t start = message.find(marker);
    if (start == std::string::npos) {
        return message;
    }
    start += marker.size();
    size_t end = message.rfind('\'');
    if (end == std::string::npos || end < start) {
        end = message.size();
    }
    return message.substr(0, start) + shorten(message.substr(start, end - start)) + message.substr(end);
}

/*
 * parseNumberText --
 *	Takes a string value ("0x1f" or "31"); returns true with the number in
 *	*out when the whole text is one unsigned integer.
 */
bool parseNumberText(const std::string &text, uint64_t *out)
{
    if (text.empty() || text[0] == '-' || text[0] == '+' || text[0] == ' ') {
        return false;
    }
    int base = 10;
    const char *start = text.c_str();
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        start += 2;
    }
    if (*start == '\0' || *start == '-' || *start == '+' || *start == ' ') {
        return false;
    }
    errno = 0;
    char *end = nullptr;
    unsigned long long value = std::strtoull(start, &end, base);
    if (errno != 0 || *end != '\0') {
        return false;
    }
    *out = value;
    return true;
}

/*
 * getUnsigned --
 *	Takes a JSON value, its location and the largest allowed value; returns
 *	the value as an unsigned integer, or throws when it is neither an
 *	unsigned JSON integer nor a number string in range.
 */
uint64_t getUnsigned(const json &value, const std::string &where, uint64_t max)
{
    uint64_t number = 0;
    if (value.is_number_unsigned()) {
        number = value.get<uint64_t>();
    } else if (value.is_number_integer()) {
        fail(where, "must not be negative");
    } else if (value.is_string()) {
        if (!parseNumberText(value.get<std::string>(), &number)) {
            fail(where, "expected a number, got " + quoteText(value.get<std::string>()));
        }
    } else {
        fail(where, "expected an unsigned integer or a \"0x...\" string, got " + describe(value));
    }
    if (number > max) {
        fail(where, "value " + std::to_string(number) + " is above the largest allowed, " + std::to_string(max));
    }
    return number;
}

/*
 * getRange --
 *	Takes a JSON value, its location and an inclusive range; returns the
 *	integer or throws when it lies outside.
 */
int getRange(const json &value, const std::string &where, int low, int high)
{
    uint64_t number = getUnsigned(value, where, static_cast<uint64_t>(high));
    if (number < static_cast<uint64_t>(low)) {
        fail(where, "expected " + std::to_string(low) + " to " + std::to_string(high) + ", got " +
                        std::to_string(number));
    }
    return static_cast<int>(number);
}

/*
 * getString --
 *	Takes a JSON value, its location and the longest allowed length;
 *	returns the string or throws. A NUL byte (JSON "\u0000") is refused:
 *	every string of the schema ends up as a C string (the driver's serial
 *	number and description, a file name) or names an entry of a table,
 *	and a NUL would silently cut it short.
 */
std::string getString(const json &value, const std::string &where, size_t maxLength)
{
    if (!value.is_string()) {
        fail(where, "expected a string, got " + describe(value));
    }
    std::string text = value.get<std::string>();
    if (text.size() > maxLength) {
        fail(where, "longer than " + std::to_string(maxLength) + " bytes");
    }
    size_t nul = text.find('\0');
    if (nul != std::string::npos) {
        fail(where, "holds a NUL character (\\u0000) at byte " + std::to_string(nul));
    }
    return text;
}

/*
 * getBool --
 *	Takes a JSON value and its location; returns the boolean or throws.
 */
bool getBool(const json &value, const std::string &where)
{
    if (!value.is_boolean()) {
        fail(where, "expected true or false, got " + describe(value));
    }
    return value.get<bool>();
}

/*
 * requireObject --
 *	Takes a JSON value, its location and the keys allowed in it; throws
 *	when it is not an object or holds another key.
 */
void requireObject(const json &value, const std::string &where, const std::set<std::string> &keys)
{
    if (!value.is_object()) {
        fail(where, "expected an object, got " + describe(value));
    }
    for (auto it = value.begin(); it != value.end(); ++it) {
        if (keys.count(it.key()) == 0) {
            fail(where, "unknown key " + quoteText(it.key()));
        }
    }
}

/* Largest device type code a configuration may give. The code is the
 * driver's small enumeration of chip classes: 0-3 older parts, 4-8 the
 * MPSSE classes, 9 and up later parts. 31 keeps every one of them with
 * room to spare, while a code no driver reports (which the package would
 * show as a negative "type") is refused. */
constexpr uint64_t kMaxDeviceType = 31;

/*
 * getType --
 *	Takes a JSON value and its location; returns the device type code, or
 *	throws when it is outside 0..kMaxDeviceType.
 */
uint32_t getType(const json &value, const std::string &where)
{
    uint64_t type = getUnsigned(value, where, UINT64_MAX);
    if (type > kMaxDeviceType) {
        fail(where, "expected a device type code 0 to " + std::to_string(kMaxDeviceType) + ", got " +
                        std::to_string(type));
    }
    return static_cast<uint32_t>(type);
}

/*
 * getJedec --
 *	Takes a JSON value and its location; returns the 3-byte JEDEC id given
 *	as a number, "0xEF4017" or "EF4017".
 */
uint32_t getJedec(const json &value, const std::string &where)
{
    if (value.is_string()) {
        std::string text = value.get<std::string>();
        if (text.size() == 6 && text.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos) {
            text = "0x" + text;
        }
        return static_cast<uint32_t>(getUnsigned(json(text), where, 0xFFFFFF));
    }
    return static_cast<uint32_t>(getUnsigned(value, where, 0xFFFFFF));
}

/*
 * getEcho --
 *	Takes a JSON value and its location; returns the bad-command answer
 *	mode (true = normal, false = none, or the mode's name).
 */
d2xxsim::Echo getEcho(const json &value, const std::string &where)
{
    if (value.is_boolean()) {
        return value.get<bool>() ? d2xxsim::Echo::Normal : d2xxsim::Echo::None;
    }
    if (value.is_string()) {
        std::string name = value.get<std::string>();
        if (name == "normal") return d2xxsim::Echo::Normal;
        if (name == "none") return d2xxsim::Echo::None;
        if (name == "split") return d2xxsim::Echo::Split;
        if (name == "stray") return d2xxsim::Echo::Stray;
    }
    fail(where, "expected true, false, \"normal\", \"none\", \"split\" or \"stray\", got " + describe(value));
}

/*
 * getModel --
 *	Takes a JSON value and its location; returns the device model kind.
 */
ModelKind getModel(const json &value, const std::string &where)
{
    std::string name = getString(value, where, 32);
    if (name == "flash") return ModelKind::Flash;
    if (name == "loopback") return ModelKind::Loopback;
    if (name == "regs") return ModelKind::Regs;
    fail(where, "unknown model \"" + name + "\": should be flash, loopback or regs");
}

/*
 * getCsActive --
 *	Takes a JSON value and its location; returns true for an active-high
 *	select ("high" or 1), false for active-low ("low" or 0).
 */
bool getCsActive(const json &value, const std::string &where)
{
    if (value.is_string()) {
        std::string name = value.get<std::string>();
        if (name == "low") return false;
        if (name == "high") return true;
        fail(where, "expected \"low\" or \"high\", got " + quoteText(name));
    }
    return getRange(value, where, 0, 1) == 1;
}

/*
 * getScale --
 *	Takes a JSON value and its location; returns the non-negative number
 *	(a JSON number, integer or not) that scales busy times.
 */
double getScale(const json &value, const std::string &where)
{
    if (!value.is_number()) {
        fail(where, "expected a number, got " + describe(value));
    }
    double scale = value.get<double>();
    if (!(scale >= 0.0 && scale <= 1.0e6)) {
        fail(where, "expected 0 to 1000000, got " + describe(value));
    }
    return scale;
}

/*
 * getSfdp --
 *	Takes a JSON value, its location and the record; true keeps the
 *	part's table, false removes it, a string is the table in hex.
 */
void getSfdp(const json &value, const std::string &where, SpiConfig *spi)
{
    if (value.is_boolean()) {
        spi->sfdp = value.get<bool>() ? SfdpSource::Part : SfdpSource::None;
        return;
    }
    std::string text = getString(value, where, 1u << 20);
    std::string problem;
    if (!parseSfdpHex(text, &spi->sfdpBytes, &problem)) {
        fail(where, "not an SFDP table in hex: " + problem);
    }
    if (spi->sfdpBytes.size() > 65536) {
        fail(where, "longer than 65536 bytes");
    }
    spi->sfdp = SfdpSource::Given;
}

/*
 * parseFlashKeys --
 *	Takes an SPI entry object, its location and the record to fill; reads
 *	the keys that only the flash model has. Size and JEDEC id come from
 *	the part unless given.
 */
void parseFlashKeys(const json &entry, const std::string &where, SpiConfig *spi)
{
    const FlashPart *part = &defaultFlashPart();
    if (entry.contains("part")) {
        spi->part = getString(entry["part"], where + ".part", 64);
        part = findFlashPart(spi->part);
        if (part == nullptr) {
            fail(where + ".part", "unknown part \"" + spi->part + "\": should be one of " + flashPartNames());
        }
    }
    spi->size = part->size;
    spi->jedec = part->jedec;
    if (entry.contains("size")) {
        spi->size = static_cast<uint32_t>(getUnsigned(entry["size"], where + ".size", 2u << 30));
        if (spi->size == 0) {
            fail(where + ".size", "must be at least 1");
        }
        spi->sizeGiven = true;
    }
    if (entry.contains("jedec")) {
        spi->jedec = getJedec(entry["jedec"], where + ".jedec");
        spi->jedecGiven = true;
    }
    if (entry.contains("deviceid")) spi->deviceId = getRange(entry["deviceid"], where + ".deviceid", 0, 255);
    if (entry.contains("busyreads")) {
        spi->busyReads = static_cast<uint32_t>(getUnsigned(entry["busyreads"], where + ".busyreads", 1000000));
        spi->busyReadsGiven = true;
    }
    if (entry.contains("stuckbusy")) spi->stuckBusy = getBool(entry["stuckbusy"], where + ".stuckbusy");
    if (entry.contains("busyhigh")) spi->busyHigh = getBool(entry["busyhigh"], where + ".busyhigh");
    if (entry.contains("timescale")) spi->timeScale = getScale(entry["timescale"], where + ".timescale");
    if (entry.contains("status")) spi->status = getRange(entry["status"], where + ".status", 0, 255);
    if (entry.contains("sfdp")) getSfdp(entry["sfdp"], where + ".sfdp", spi);
    if (entry.contains("image")) {
        spi->image = getString(entry["image"], where + ".image", 4096);
        if (spi->image.empty()) {
            fail(where + ".image", "must not be empty");
        }
    }
}

/*
 * parseSpi --
 *	Takes one element of "spi" and its location; returns the record.
 */
SpiConfig parseSpi(const json &entry, const std::string &where)
{
    static const std::set<std::string> common = {"cs", "model", "mode", "csactive"};
    static const std::set<std::string> flash = {"cs",       "model",     "mode",     "csactive",  "part",
                                                "size",     "jedec",     "deviceid", "busyreads", "stuckbusy",
                                                "busyhigh", "timescale", "status",   "sfdp",      "image"};
    if (!entry.is_object()) {
        fail(where, "expected an object, got " + describe(entry));
    }
    SpiConfig spi;
    if (entry.contains("model")) spi.model = getModel(entry["model"], where + ".model");
    requireObject(entry, where, spi.model == ModelKind::Flash ? flash : common);
    if (entry.contains("cs")) spi.cs = getRange(entry["cs"], where + ".cs", 3, 7);
    if (entry.contains("mode")) spi.mode = getRange(entry["mode"], where + ".mode", 0, 3);
    if (entry.contains("csactive")) spi.csActiveHigh = getCsActive(entry["csactive"], where + ".csactive");
    if (spi.model == ModelKind::Flash) {
        parseFlashKeys(entry, where, &spi);
    }
    return spi;
}

/*
 * parseInputs --
 *	Takes the "inputs" object, its location and the record to fill.
 */
void parseInputs(const json &inputs, const std::string &where, DeviceConfig *device)
{
    requireObject(inputs, where, {"low", "high"});
    if (inputs.contains("low"))
        device->inputsLow = static_cast<uint8_t>(getUnsigned(inputs["low"], where + ".low", 255));
    if (inputs.contains("high"))
        device->inputsHigh = static_cast<uint8_t>(getUnsigned(inputs["high"], where + ".high", 255));
}

/*
 * parseDevice --
 *	Takes one element of "devices", its list position and location;
 *	returns the record, defaults filled in from the device type.
 */
DeviceConfig parseDevice(const json &entry, size_t position, const std::string &where)
{
    requireObject(entry, where,
                  {"type", "flags", "id", "locid", "serial", "description", "echo", "inputs", "spi"});
    DeviceConfig device;
    if (entry.contains("type")) device.type = getType(entry["type"], where + ".type");
    const ChipInfo &chip = chipInfo(device.type);
    device.flags = chip.hiSpeed ? FT_FLAGS_HISPEED : 0;
    device.id = chip.defaultId;
    device.locid = static_cast<uint32_t>(0x10 * (position + 1) + 1);
    char serial[16];
    std::snprintf(serial, sizeof serial, "SIM%05u", static_cast<unsigned>((position + 1) % 100000));
    device.serial = serial;
    if (entry.contains("flags"))
        device.flags = static_cast<uint32_t>(getUnsigned(entry["flags"], where + ".flags", 0xFFFFFFFFu));
    if (entry.contains("id"))
        device.id = static_cast<uint32_t>(getUnsigned(entry["id"], where + ".id", 0xFFFFFFFFu));
    if (entry.contains("locid"))
        device.locid = static_cast<uint32_t>(getUnsigned(entry["locid"], where + ".locid", 0xFFFFFFFFu));
    if (entry.contains("serial")) device.serial = getString(entry["serial"], where + ".serial", 15);
    if (entry.contains("description"))
        device.description = getString(entry["description"], where + ".description", 63);
    if (entry.contains("echo")) device.echo = getEcho(entry["echo"], where + ".echo");
    if (entry.contains("inputs")) parseInputs(entry["inputs"], where + ".inputs", &device);
    if (entry.contains("spi")) {
        const json &spi = entry["spi"];
        if (!spi.is_array()) {
            fail(where + ".spi", "expected an array, got " + describe(spi));
        }
        std::set<int> lines;
        for (size_t i = 0; i < spi.size(); i++) {
            std::string at = where + ".spi[" + std::to_string(i) + "]";
            SpiConfig one = parseSpi(spi[i], at);
            if (!lines.insert(one.cs).second) {
                fail(at + ".cs", "line " + std::to_string(one.cs) + " already has a device");
            }
            device.spi.push_back(one);
        }
    }
    return device;
}

} // namespace

bool parseConfig(const std::string &text, std::vector<DeviceConfig> *list, std::string *error)
{
    try {
        checkDepth(text);
        checkKeys(text);
        json document = json::parse(text);
        requireObject(document, "top level", {"devices"});
        std::vector<DeviceConfig> devices;
        if (document.contains("devices")) {
            const json &array = document["devices"];
            if (!array.is_array()) {
                fail("devices", "expected an array, got " + describe(array));
            }
            for (size_t i = 0; i < array.size(); i++) {
                devices.push_back(parseDevice(array[i], i, "devices[" + std::to_string(i) + "]"));
            }
        }
        *list = std::move(devices);
        return true;
    } catch (const ConfigError &e) {
        *error = e.message;
    } catch (const json::exception &e) {
        *error = parseMessage(e.what());
    }
    return false;
}

std::vector<DeviceConfig> defaultConfig()
{
    DeviceConfig device;
    device.spi.push_back(SpiConfig());
    return {device};
}

bool readTextFile(const std::string &path, std::string *text, std::string *error)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        *error = std::string("cannot be read: ") + std::strerror(errno);
        return false;
    }
    std::ostringstream contents;
    contents << in.rdbuf();
    if (in.bad()) {
        *error = "read error";
        return false;
    }
    *text = contents.str();
    return true;
}

/*
 * resolveImagePaths --
 *	Takes the configuration file's path and its list; makes every
 *	relative image path relative to the file's folder.
 */
static void resolveImagePaths(const std::string &configPath, std::vector<DeviceConfig> *list)
{
    size_t slash = configPath.rfind('/');
    if (slash == std::string::npos) {
        return;
    }
    std::string folder = configPath.substr(0, slash + 1);
    for (DeviceConfig &device : *list) {
        for (SpiConfig &spi : device.spi) {
            if (!spi.image.empty() && spi.image[0] != '/') {
                spi.image = folder + spi.image;
            }
        }
    }
}

std::vector<DeviceConfig> configFromEnvironment()
{
    const char *path = std::getenv("D2XXSIM_CONFIG");
    if (path == nullptr || *path == '\0') {
        return defaultConfig();
    }
    std::string text, error;
    std::vector<DeviceConfig> list;
    if (!readTextFile(path, &text, &error) || !parseConfig(text, &list, &error)) {
        std::fprintf(stderr, "d2xxsim: D2XXSIM_CONFIG file \"%s\": %s; no devices are listed\n", path,
                     error.c_str());
        return {};
    }
    resolveImagePaths(path, &list);
    return list;
}

} // namespace d2xxemu
