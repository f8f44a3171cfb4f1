#include "QuelnorDriver/camera/CameraToolSet.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <sstream>
#include <stdexcept>
#include <utility>

#include <nlohmann/json.hpp>

#include "QuelnorBase/Logger.h"
#include "QuelnorHal/camera/tools/AntiFlicker/Genx320AntiFlicker.h"
#include "QuelnorHal/camera/tools/AntiFlicker/Imx636AntiFlicker.h"
#include "QuelnorHal/camera/tools/EventRateControl/Genx320EventRateControl.h"
#include "QuelnorHal/camera/tools/EventRateControl/Imx636EventRateControl.h"
#include "QuelnorHal/camera/tools/EventTrailFilter/Genx320EventTrailFilter.h"
#include "QuelnorHal/camera/tools/EventTrailFilter/Imx636EventTrailFilter.h"
#include "QuelnorHal/camera/tools/biases/Genx320Biases.h"
#include "QuelnorHal/camera/tools/biases/Imx636Biases.h"
#include "QuelnorHal/camera/tools/roi/Genx320Roi.h"
#include "QuelnorHal/camera/tools/roi/Imx636Roi.h"
#include "QuelnorHal/camera/tools/trigger/Genx320Sync.h"
#include "QuelnorHal/camera/tools/trigger/Genx320TriggerIn.h"
#include "QuelnorHal/camera/tools/trigger/Imx636Sync.h"
#include "QuelnorHal/camera/tools/trigger/Imx636TriggerIn.h"

namespace quelnor {

namespace {

using json = nlohmann::json;

constexpr int CONFIG_FILE_INDENT = 4;
// A new settings file as an editor makes it: readable and writable by all the umask allows.
constexpr mode_t NEW_FILE_MODE = 0666;
constexpr mode_t PERMISSION_BITS = 07777;
// Links followed at most, as the kernel does (ELOOP beyond).
constexpr int MAX_LINK_DEPTH = 40;
// A settings file's new text goes to "<name>.tmp-XXXXXXXX" beside it, the name shortened to fit a
// directory entry: random characters, so a name left by a killed run (or by another process with the
// same pid, as in containers) is never met again but by chance, and then another is drawn.
constexpr const char* TEMPORARY_MARK = ".tmp-";
constexpr size_t RANDOM_CHARS = 8;
constexpr int NAME_ATTEMPTS = 64;

// Writes all of text to fd: 0, or the errno of the failure.
int writeAll(int fd, const std::string& text) {
    size_t written = 0;
    while (written < text.size()) {
        const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        if (n > 0) {
            written += static_cast<size_t>(n);
        } else if (n == 0) {
            return EIO;
        } else if (errno != EINTR) {
            return errno;
        }
    }
    return 0;
}

// The file a link to a file not made yet names (the path itself when it is no link).
std::string linkTarget(const std::string& path) {
    std::filesystem::path current = path;
    std::error_code error;
    for (int i = 0; i < MAX_LINK_DEPTH && std::filesystem::is_symlink(current, error); ++i) {
        const std::filesystem::path next = std::filesystem::read_symlink(current, error);
        if (error) {
            break;
        }
        current = next.is_absolute() ? next : current.parent_path() / next;
    }
    return current.string();
}

std::string folderOf(const std::string& file) {
    const std::filesystem::path folder = std::filesystem::path(file).parent_path();
    return folder.empty() ? std::string(".") : folder.string();
}

std::string randomCharacters() {
    static constexpr char ALPHABET[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::random_device source; // the kernel's generator: nothing a forked or restarted run repeats
    std::string out;
    for (size_t i = 0; i < RANDOM_CHARS; ++i) {
        out += ALPHABET[source() % (sizeof(ALPHABET) - 1)];
    }
    return out;
}

// Creates a new file beside target (O_EXCL): its descriptor, or -1 with errno.
int createBeside(const std::string& target, std::string& temporary) {
    const std::filesystem::path file(target);
    std::string name = file.filename().string();
    const size_t suffix = std::strlen(TEMPORARY_MARK) + RANDOM_CHARS;
    if (name.size() + suffix > NAME_MAX) {
        name.resize(NAME_MAX - suffix);
    }
    for (int attempt = 0; attempt < NAME_ATTEMPTS; ++attempt) {
        temporary = (file.parent_path() / (name + TEMPORARY_MARK + randomCharacters())).string();
        const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, NEW_FILE_MODE);
        if (fd >= 0 || errno != EEXIST) {
            return fd;
        }
    }
    errno = EEXIST;
    return -1;
}

// Writes text into the file itself: a FIFO or a device (/dev/stdout), which no renamed file can
// replace, or a regular file whose folder takes no new file. A regular file is overwritten before it
// is cut to length, so a full disk stops the write only where the text is longer than the old one.
bool writeInPlace(const std::string& path, const std::string& target, bool regular, const std::string& text) {
    const int fd = ::open(target.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        QN_ERROR("Failed to open %s for writing: %s", path.c_str(), std::strerror(errno));
        return false;
    }
    int error = writeAll(fd, text);
    if (regular && error == 0 && ::ftruncate(fd, static_cast<off_t>(text.size())) != 0) {
        error = errno;
    }
    if (regular && error == 0 && ::fsync(fd) != 0) {
        error = errno;
    }
    if (::close(fd) != 0 && error == 0) {
        error = errno;
    }
    if (error != 0) {
        QN_ERROR("Failed to write %s: %s%s", path.c_str(), std::strerror(error),
                 regular ? "; the file may hold part of the new text" : "");
        return false;
    }
    return true;
}

// A folder that lets the user change the file but not add one beside it (or, sticky, not replace it).
bool folderRefuses(int error) { return error == EACCES || error == EPERM; }

bool fallBackInPlace(const std::string& path, const std::string& target, int error, const std::string& text) {
    QN_WARN("Cannot replace %s through a new file in %s (%s): writing it in place, so a failure part-way "
            "would leave it partial",
            path.c_str(), folderOf(target).c_str(), std::strerror(error));
    return writeInPlace(path, target, true, text);
}

// Writes text to path whole or not at all: into a new file beside it, renamed over path once
// written, so a failure (a full disk) leaves what path held. A replaced file keeps its permissions
// and, where allowed, its owner; a symbolic link stays and the file it names is replaced. A file in
// a folder that takes no new file is written in place, with a warning.
bool replaceFile(const std::string& path, const std::string& text) {
    // The kernel follows the links, /proc's too (/dev/stdout names a pipe as "pipe:[N]", no path).
    struct stat existing {};
    const bool exists = ::stat(path.c_str(), &existing) == 0;
    if (!exists && errno != ENOENT) {
        // A loop of links, a folder that cannot be searched: as opening the file would fail.
        QN_ERROR("Failed to write %s: %s", path.c_str(), std::strerror(errno));
        return false;
    }
    if (exists && S_ISDIR(existing.st_mode)) {
        QN_ERROR("Failed to write %s: %s", path.c_str(), std::strerror(EISDIR));
        return false;
    }
    if (exists && !S_ISREG(existing.st_mode)) {
        return writeInPlace(path, path, false, text);
    }
    std::string target = linkTarget(path);
    if (exists) {
        char* resolved = ::realpath(path.c_str(), nullptr);
        if (resolved != nullptr) {
            target = resolved;
            std::free(resolved);
        }
    }
    std::string temporary;
    const int fd = createBeside(target, temporary);
    if (fd < 0) {
        const int error = errno;
        if (exists && folderRefuses(error)) {
            return fallBackInPlace(path, target, error, text);
        }
        QN_ERROR("Failed to write %s: cannot create a file in %s: %s", path.c_str(), folderOf(target).c_str(),
                 std::strerror(error));
        return false;
    }
    int failure = 0;
    if (exists && ::fchmod(fd, existing.st_mode & PERMISSION_BITS) != 0) {
        failure = errno;
    }
    if (exists && failure == 0 && ::fchown(fd, existing.st_uid, existing.st_gid) != 0 && errno != EPERM) {
        failure = errno; // only root gives a file away: others replace it as their own, as an editor does
    }
    if (failure == 0) {
        failure = writeAll(fd, text);
    }
    // On the disk before the rename, so a power cut leaves the old file or the new one, never an empty one.
    if (failure == 0 && ::fsync(fd) != 0) {
        failure = errno;
    }
    if (::close(fd) != 0 && failure == 0) {
        failure = errno;
    }
    if (failure == 0 && ::rename(temporary.c_str(), target.c_str()) == 0) {
        return true;
    }
    const int error = failure != 0 ? failure : errno;
    ::unlink(temporary.c_str());
    if (failure == 0 && exists && folderRefuses(error)) {
        return fallBackInPlace(path, target, error, text);
    }
    QN_ERROR("Failed to write %s: %s; the file is left as it was.", path.c_str(), std::strerror(error));
    return false;
}

// The seven tools of one event sensor, in the order the camera builds them.
template <typename Biases, typename TriggerIn, typename AntiFlicker, typename RateControl, typename TrailFilter,
          typename Roi, typename Sync>
void buildEventSensorTools(CameraToolSet& set, const std::shared_ptr<RegisterController>& controller) {
    set.addTool(BIAS, std::make_shared<Biases>(controller));
    set.addTool(TRIGGER_IN, std::make_shared<TriggerIn>(controller));
    set.addTool(ANTI_FLICKER, std::make_shared<AntiFlicker>(controller));
    set.addTool(EVENT_RATE_CONTROL, std::make_shared<RateControl>(controller));
    set.addTool(EVENT_TRAIL_FILTER, std::make_shared<TrailFilter>(controller));
    set.addTool(ROI, std::make_shared<Roi>(controller));
    set.addTool(SYNC, std::make_shared<Sync>(controller));
}

// Parameters that are commands rather than settings: a file neither holds nor sends them.
bool isAction(const std::string& tool, const std::string& parameter) {
    return tool == "ApsCtrl" && parameter == "camera_reset";
}

enum class ExportRead {
    READ,
    NOT_EXPORTED, // a type the file does not hold (STRING)
    FAILED        // the tool could not read the value
};

// The parameter's current value as the configuration file holds it.
ExportRead readForExport(CameraTool& tool, ToolParameterType type, const std::string& name, json& out) {
    bool read = false;
    switch (type) {
    case INT: {
        int value = 0;
        read = tool.getParam(name, value);
        out = value;
        break;
    }
    case FLOAT: {
        float value = 0.0f;
        read = tool.getParam(name, value);
        out = static_cast<double>(value);
        break;
    }
    case BOOL: {
        bool value = false;
        read = tool.getParam(name, value);
        out = value;
        break;
    }
    case ENUM: {
        std::string value;
        read = tool.getParam(name, value);
        out = value;
        break;
    }
    default:
        return ExportRead::NOT_EXPORTED;
    }
    return read ? ExportRead::READ : ExportRead::FAILED;
}

// A JSON number as an int: integers in range, and numbers with no fractional part that fit.
bool toInt(const json& value, int& out) {
    if (value.is_number_unsigned()) {
        const auto v = value.get<uint64_t>();
        if (v > static_cast<uint64_t>(std::numeric_limits<int>::max())) {
            return false;
        }
        out = static_cast<int>(v);
        return true;
    }
    if (value.is_number_integer()) {
        const auto v = value.get<int64_t>();
        if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max()) {
            return false;
        }
        out = static_cast<int>(v);
        return true;
    }
    if (value.is_number_float()) {
        const double v = value.get<double>();
        if (!std::isfinite(v) || std::trunc(v) != v || v < std::numeric_limits<int>::min() ||
            v > std::numeric_limits<int>::max()) {
            return false;
        }
        out = static_cast<int>(v);
        return true;
    }
    return false;
}

enum class SetResult {
    APPLIED,
    REFUSED,   // the tool refused the value (it logs why)
    WRONG_TYPE // the value does not fit the parameter's declared type; not passed to the tool
};

// Sets a parameter the tool declares, converting the value to the declared type.
SetResult setDeclared(CameraTool& tool, const std::string& name, ToolParameterType type, const json& value) {
    bool applied = false;
    switch (type) {
    case INT: {
        int v = 0;
        if (!toInt(value, v)) {
            return SetResult::WRONG_TYPE;
        }
        applied = tool.setParam(name, v);
        break;
    }
    case FLOAT: {
        if (!value.is_number()) {
            return SetResult::WRONG_TYPE;
        }
        const float v = static_cast<float>(value.get<double>());
        applied = tool.setParam(name, v);
        break;
    }
    case BOOL: {
        if (!value.is_boolean()) {
            return SetResult::WRONG_TYPE;
        }
        const bool v = value.get<bool>();
        applied = tool.setParam(name, v);
        break;
    }
    case ENUM:
    case STRING: {
        if (!value.is_string()) {
            return SetResult::WRONG_TYPE;
        }
        applied = tool.setParam(name, value.get<std::string>());
        break;
    }
    default:
        return SetResult::WRONG_TYPE;
    }
    return applied ? SetResult::APPLIED : SetResult::REFUSED;
}

// A parameter the tool does not declare goes to the overload of the value's own type, so the tool
// reports the unknown name itself.
SetResult setUndeclared(CameraTool& tool, const std::string& name, const json& value) {
    bool applied = false;
    if (value.is_boolean()) {
        const bool v = value.get<bool>();
        applied = tool.setParam(name, v);
    } else if (value.is_number_float()) {
        const float v = static_cast<float>(value.get<double>());
        applied = tool.setParam(name, v);
    } else if (value.is_number()) {
        const int v = value.get<int>();
        applied = tool.setParam(name, v);
    } else {
        applied = tool.setParam(name, value.get<std::string>());
    }
    return applied ? SetResult::APPLIED : SetResult::REFUSED;
}

struct SectionResult {
    size_t unusable = 0; // values never given to the tool: wrong type, unsupported, or a parameter it lacks
    size_t refused = 0;  // values of a declared parameter that the tool refused
    bool exception = false;
};

// One pass over a tool's section of the file. The second pass gives the tool only the values of its
// declared parameters (what else the file holds was logged and counted by the first) and logs every
// refusal; the first leaves the refusals of declared values to the tool's own error line.
SectionResult applySection(CameraTool& tool, const std::string& toolName, const json& section, bool second) {
    SectionResult result;
    const auto declared = tool.getAllParamInfo();
    for (const auto& paramEntry : section.items()) {
        const std::string& name = paramEntry.key();
        const json& value = paramEntry.value();
        auto param = declared.find(name);
        try {
            if (isAction(toolName, name)) {
                if (!second) {
                    QN_WARN("%s.%s = %s is a command, not a setting: not sent from a configuration file",
                            toolName.c_str(), name.c_str(), value.dump().c_str());
                }
                continue;
            }
            if (!value.is_boolean() && !value.is_number() && !value.is_string()) {
                if (!second) {
                    QN_WARN("Unsupported parameter type for %s.%s, skipped.", toolName.c_str(), name.c_str());
                    ++result.unusable;
                }
                continue;
            }
            if (param == declared.end()) {
                if (!second) {
                    if (setUndeclared(tool, name, value) == SetResult::APPLIED) {
                        QN_INFO("Set %s.%s = %s", toolName.c_str(), name.c_str(), value.dump().c_str());
                    } else {
                        QN_ERROR("Refused %s.%s = %s", toolName.c_str(), name.c_str(), value.dump().c_str());
                        ++result.unusable;
                    }
                }
                continue;
            }
            switch (setDeclared(tool, name, param->second.type, value)) {
            case SetResult::APPLIED:
                QN_INFO("Set %s.%s = %s", toolName.c_str(), name.c_str(), value.dump().c_str());
                break;
            case SetResult::REFUSED:
                if (second) {
                    QN_ERROR("Refused %s.%s = %s", toolName.c_str(), name.c_str(), value.dump().c_str());
                }
                ++result.refused;
                break;
            case SetResult::WRONG_TYPE:
                if (!second) {
                    QN_ERROR("Value %s does not fit the %s parameter %s.%s", value.dump().c_str(),
                             ToolParameterTypeToString(param->second.type).c_str(), toolName.c_str(), name.c_str());
                    ++result.unusable;
                }
                break;
            }
        } catch (const std::exception& e) {
            QN_ERROR("Failed to set %s.%s: %s", toolName.c_str(), name.c_str(), e.what());
            result.exception = true;
            return result;
        }
    }
    return result;
}

} // namespace

CameraToolSet::CameraToolSet() = default;
CameraToolSet::CameraToolSet(const CameraToolSet& other) = default;
CameraToolSet::CameraToolSet(CameraToolSet&& other) noexcept = default;
CameraToolSet& CameraToolSet::operator=(const CameraToolSet& other) = default;
CameraToolSet& CameraToolSet::operator=(CameraToolSet&& other) noexcept = default;
CameraToolSet::~CameraToolSet() = default;

void CameraToolSet::createEventCameraTools(const std::shared_ptr<RegisterController>& controller, bool isGenx320) {
    tools.clear();
    if (isGenx320) {
        buildEventSensorTools<Genx320Biases, Genx320TriggerIn, Genx320AntiFlicker, Genx320EventRateControl,
                              Genx320EventTrailFilter, Genx320ROI, Genx320Sync>(*this, controller);
    } else {
        buildEventSensorTools<Imx636Biases, Imx636TriggerIn, Imx636AntiFlicker, Imx636EventRateControl,
                              Imx636EventTrailFilter, Imx636ROI, Imx636Sync>(*this, controller);
    }
}

bool CameraToolSet::addTool(ToolType type, std::shared_ptr<CameraTool> tool) {
    return tools.try_emplace(type, std::move(tool)).second;
}

void CameraToolSet::clear() { tools.clear(); }

std::vector<ToolInfo> CameraToolSet::getAllToolsInfo() const {
    std::vector<ToolInfo> infos;
    infos.reserve(tools.size());
    for (const auto& [type, tool] : tools) {
        infos.push_back(tool->getToolInfo());
    }
    return infos;
}

ToolInfo CameraToolSet::getToolInfo(ToolType type) const {
    auto it = tools.find(type);
    if (it == tools.end()) {
        QN_ERROR("Tool not found: %s", to_string(type).c_str());
        throw std::runtime_error("Tool not found: " + to_string(type));
    }
    return it->second->getToolInfo();
}

std::shared_ptr<CameraTool> CameraToolSet::getTool(ToolType type) const {
    auto it = tools.find(type);
    if (it == tools.end()) {
        QN_ERROR("Tool not found: %s", to_string(type).c_str());
        return nullptr;
    }
    return it->second;
}

std::shared_ptr<CameraTool> CameraToolSet::getTool(const std::string& name) const {
    std::shared_ptr<CameraTool> tool = findTool(name);
    if (!tool) {
        QN_WARN("Tool not found: %s", name.c_str());
    }
    return tool;
}

std::shared_ptr<CameraTool> CameraToolSet::findTool(const std::string& name) const {
    for (const auto& [type, tool] : tools) {
        if (tool->getToolInfo().name == name) {
            return tool;
        }
    }
    return nullptr;
}

bool CameraToolSet::exportCameraConfigParams(const std::string& path) const {
    if (tools.empty()) {
        // A file without settings ("null") would replace saved ones and load as nothing.
        QN_ERROR("No tools to export (the camera is not open), %s is left as it was", path.c_str());
        return false;
    }
    json document;
    size_t unread = 0;
    for (const ToolInfo& info : getAllToolsInfo()) {
        std::shared_ptr<CameraTool> tool = getTool(info.type);
        json& toolObject = document[info.name];
        toolObject = json::object();
        for (const auto& [name, param] : tool->getAllParamInfo()) {
            if (isAction(info.name, name)) {
                continue;
            }
            json value;
            switch (readForExport(*tool, param.type, name, value)) {
            case ExportRead::READ:
                toolObject[name] = std::move(value);
                break;
            case ExportRead::FAILED:
                // Left out rather than written as a made-up value that a later load would apply.
                QN_ERROR("Cannot read %s.%s, left out of %s", info.name.c_str(), name.c_str(), path.c_str());
                ++unread;
                break;
            case ExportRead::NOT_EXPORTED:
                break;
            }
        }
    }

    if (unread > 0) {
        // A partial file would later load as if it were whole: the one there stays as it is.
        QN_ERROR("%zu values could not be read, %s is left as it was", unread, path.c_str());
        return false;
    }
    if (!replaceFile(path, document.dump(CONFIG_FILE_INDENT, ' ', false))) {
        return false;
    }
    QN_INFO("Parameters saved to %s", path.c_str());
    return true;
}

bool CameraToolSet::loadCameraConfigParams(const std::string& path) const {
    std::error_code ignored;
    std::ifstream file(path);
    // A directory opens as a stream but has nothing to read.
    if (!file.is_open() || std::filesystem::is_directory(path, ignored)) {
        QN_ERROR("Failed to open config file: %s", path.c_str());
        return false;
    }
    std::stringstream text;
    text << file.rdbuf();
    file.close();
    json document;
    try {
        // The whole file is one document: text after it (a second document pasted in) is a parse error,
        // which reaches the caller before anything is applied.
        document = json::parse(text.str());
    } catch (const json::exception& e) {
        QN_ERROR("Config file %s is not JSON: %s", path.c_str(), e.what());
        throw;
    }
    if (!document.is_object()) {
        QN_ERROR("Config file %s holds no JSON object: nothing applied", path.c_str());
        return false;
    }

    size_t notApplied = 0;
    for (const auto& toolEntry : document.items()) {
        const std::string& toolName = toolEntry.key();
        std::shared_ptr<CameraTool> tool = findTool(toolName);
        if (!tool) {
            QN_WARN("Tool not found: %s, skipping...", toolName.c_str());
            continue;
        }
        if (!toolEntry.value().is_object()) {
            QN_ERROR("Config file %s: the section %s is not an object (%s), nothing of it applied", path.c_str(),
                     toolName.c_str(), toolEntry.value().dump().c_str());
            ++notApplied;
            continue;
        }
        // A tool checks each value against the others it holds (a window inside the sensor, a band's
        // low edge below its high edge), so a file's values can be refused only because the camera
        // started elsewhere. The section is then applied once more, with the values of the first pass
        // in place; two passes reach any state, and only what the second refuses is a failure.
        const SectionResult first = applySection(*tool, toolName, toolEntry.value(), false);
        if (first.exception) {
            return false;
        }
        notApplied += first.unusable;
        if (first.refused == 0) {
            continue;
        }
        QN_WARN("%s refused %zu values while its other values were not yet applied, applying %s again",
                toolName.c_str(), first.refused, toolName.c_str());
        const SectionResult second = applySection(*tool, toolName, toolEntry.value(), true);
        if (second.exception) {
            return false;
        }
        notApplied += second.refused;
    }
    QN_INFO("Configuration applied from %s", path.c_str());
    if (notApplied > 0) {
        QN_ERROR("%zu values of %s were not applied", notApplied, path.c_str());
        return false;
    }
    return true;
}

} // namespace quelnor
