#include "Formats.h"

#include "Capability.h"
#include "Escape.h"
#include "InterfaceMovra.h"
#include "Messages.h"
#include "Output.h"

namespace movra {

void SetBytesField(nlohmann::ordered_json& object, const char* name, std::string_view bytes) {
    // The JSON library is only ever given valid UTF-8.
    if (IsValidUtf8(bytes)) {
        object[name] = std::string(bytes);
    } else {
        object[name] = LossyUtf8(bytes);
        object[std::string(name) + "_hex"] = ToHex(bytes);
    }
}

bool GetBytesField(const nlohmann::json& object, const char* name, std::string& bytes) {
    const auto hex = object.find(std::string(name) + "_hex");
    if (hex != object.end()) return hex->is_string() && FromHex(hex->get<std::string>(), bytes);
    const auto text = object.find(name);
    if (text == object.end() || !text->is_string()) return false;
    bytes = text->get<std::string>();
    return true;
}

nlohmann::ordered_json OptionsToJson(const ListingOptions& options) {
    nlohmann::ordered_json o;
    o["all"] = options.all;
    o["links"] = options.links;
    o["one_file_system"] = options.oneFileSystem;
    o["exclude"] = nlohmann::ordered_json::array();
    bool exact = true;
    for (const std::string& pattern : options.excludes) {
        o["exclude"].push_back(LossyUtf8(pattern));
        exact = exact && IsValidUtf8(pattern);
    }
    if (!exact) {
        o["exclude_hex"] = nlohmann::ordered_json::array();
        for (const std::string& pattern : options.excludes) o["exclude_hex"].push_back(ToHex(pattern));
    }
    return o;
}

bool OptionsFromJson(const nlohmann::json& object, ListingOptions& options) {
    if (!object.is_object()) return false;
    const auto flag = [&](const char* name, bool& value) {
        const auto it = object.find(name);
        if (it == object.end()) return true;  // absent: the default
        if (!it->is_boolean()) return false;
        value = it->get<bool>();
        return true;
    };
    if (!flag("all", options.all) || !flag("links", options.links) || !flag("one_file_system", options.oneFileSystem))
        return false;
    options.excludes.clear();
    const bool hex = object.contains("exclude_hex");
    const auto it = object.find(hex ? "exclude_hex" : "exclude");
    if (it == object.end()) return true;
    if (!it->is_array()) return false;
    for (const auto& pattern : *it) {
        if (!pattern.is_string()) return false;
        std::string bytes = pattern.get<std::string>();
        if (hex && !FromHex(pattern.get<std::string>(), bytes)) return false;
        options.excludes.push_back(bytes);
    }
    return true;
}

const char* AlgorithmName(int hashId) { return hashId == HASH_ID_SHA512 ? "SHA512" : "SHA256"; }

RecordWriter::RecordWriter(Format format, bool zero, std::string root, const ListingOptions* options)
    : format_(format), zero_(zero), root_(std::move(root)), hasOptions_(options != nullptr) {
    if (options != nullptr) options_ = OptionsToJson(*options);
}

std::string RecordWriter::JsonLine(const Entry& e) const {
    nlohmann::ordered_json o;
    if (hasOptions_) {
        SetBytesField(o, "root", root_);
        SetBytesField(o, "dir", e.dir);
        SetBytesField(o, "name", e.name);
    }
    SetBytesField(o, "path", e.path);
    o["algorithm"] = e.algorithm;
    if (e.digest.empty())
        o["digest"] = nullptr;
    else
        o["digest"] = std::string(e.digest);
    if (e.hasStatus) {
        o["size"] = e.size;
        o["mode"] = e.mode;
        o["uid"] = e.uid;
        o["gid"] = e.gid;
    }
    if (e.hasInode) {
        o["dev"] = e.dev;
        o["ino"] = e.ino;
        o["nlink"] = e.nlink;
        o["mtime_ns"] = e.mtimeNs;
        o["ctime_ns"] = e.ctimeNs;
    }
    if (e.hasCapability) {
        // The text for people, the exact bytes for check.
        if (e.capability.empty()) {
            o["capability"] = nullptr;
        } else {
            o["capability"] = CapabilityText(e.capability);
            o["capability_hex"] = ToHex(e.capability);
        }
    }
    if (e.error != 0)
        o["error"] = ErrorText(e.error);
    else
        o["error"] = nullptr;
    if (e.isLink) SetBytesField(o, "target", e.target);
    if (hasOptions_) o["options"] = options_;
    return o.dump();
}

bool RecordWriter::Write(const Entry& e, Output& out) const {
    const char end = zero_ ? '\0' : '\n';
    switch (format_) {
        case Format::Json:
            return out.Write(JsonLine(e)) && out.EndLine(end);
        case Format::Sum: {
            if (e.isLink || e.digest.empty()) return !out.failed();
            std::string name;
            const bool escaped = !zero_ && EscapeSum(e.path, name);
            if (zero_) name = std::string(e.path);
            return out.Write(escaped ? "\\" : "") && out.Write(e.digest) && out.Write("  ") && out.Write(name) &&
                   out.EndLine(end);
        }
        case Format::Text: {
            if (!e.isLink && e.digest.empty()) return !out.failed();
            const auto show = [&](std::string_view s) { return zero_ ? std::string(s) : EscapeC(s); };
            return out.Write(show(e.path)) && out.Write("\t") && out.Write(e.isLink ? "link" : e.algorithm) &&
                   out.Write("\t") && out.Write(e.isLink ? show(e.target) : std::string(e.digest)) && out.EndLine(end);
        }
        case Format::Raw:
            break;
    }
    return !out.failed();
}

}  // namespace movra
