/*
 * Turns the raw bytes of a file's capability attribute into one line of text. The first four bytes
 * give a revision, which fixes the exact length expected; input that does not match is shown as
 * hex instead. Otherwise the permitted and inheritable bits are gathered into groups by flags, and
 * the groups are then written out in order of first appearance.
 */
#include "Capability.h"

#include <cstdint>
#include <map>
#include <vector>

#include "Escape.h"

namespace movra {

namespace {

// Indexed by capability number, so the order matters: setuid is bit 7. A new name may only go at
// the end.
const char* const kNames[] = {
    "chown",
    "dac_override",
    "dac_read_search",
    "fowner",
    "fsetid",
    "kill",
    "setgid",
    "setuid",
    "setpcap",
    "linux_immutable",
    "net_bind_service",
    "net_broadcast",
    "net_admin",
    "net_raw",
    "ipc_lock",
    "ipc_owner",
    "sys_module",
    "sys_rawio",
    "sys_chroot",
    "sys_ptrace",
    "sys_pacct",
    "sys_admin",
    "sys_boot",
    "sys_nice",
    "sys_resource",
    "sys_time",
    "sys_tty_config",
    "mknod",
    "lease",
    "audit_write",
    "audit_control",
    "setfcap",
    "mac_override",
    "mac_admin",
    "syslog",
    "wake_alarm",
    "block_suspend",
    "audit_read",
    "perfmon",
    "bpf",
    "checkpoint_restore",
};
constexpr size_t kNameCount = sizeof kNames / sizeof kNames[0];

constexpr uint32_t kRevisionMask = 0xFF000000u;
constexpr uint32_t kRevision1 = 0x01000000u;
constexpr uint32_t kRevision2 = 0x02000000u;
constexpr uint32_t kRevision3 = 0x03000000u;
constexpr uint32_t kEffective = 0x000001u;

uint32_t Le32(std::string_view raw, size_t at) {
    uint32_t v = 0;
    // Little-endian on any host. Without the unsigned char cast, a byte such as 0x80 could
    // sign-extend and set the higher bits.
    for (size_t i = 0; i < 4; ++i) v |= static_cast<uint32_t>(static_cast<unsigned char>(raw[at + i])) << (8 * i);
    return v;
}

std::string CapName(size_t bit) {
    // A bit past the table still shows, by number: 63 gives "cap_63".
    return bit < kNameCount ? std::string("cap_") + kNames[bit] : "cap_" + std::to_string(bit);
}

// Capabilities grouped by their flags ("eip"), each group in the order of its first capability.
struct CapabilityGroups {
    std::map<std::string, std::vector<size_t>> caps;
    std::vector<std::string> order;

    void Add(const std::string& flags, size_t cap) {
        // Must come before caps[flags] below, which creates the key.
        if (caps.find(flags) == caps.end()) order.push_back(flags);
        caps[flags].push_back(cap);
    }
};

CapabilityGroups Group(std::string_view raw, size_t words, bool effective) {
    CapabilityGroups groups;
    for (size_t w = 0; w < words; ++w) {
        const uint32_t permitted = Le32(raw, 4 + 8 * w), inheritable = Le32(raw, 8 + 8 * w);
        for (size_t b = 0; b < 32; ++b) {
            const bool p = (permitted >> b) & 1u, i = (inheritable >> b) & 1u;
            // The effective flag is one bit for the whole file, so it marks each group alike. Word
            // 1 holds capabilities 32 to 63.
            if (p || i) groups.Add(std::string(effective ? "e" : "") + (i ? "i" : "") + (p ? "p" : ""), 32 * w + b);
        }
    }
    return groups;
}

// "cap_a,cap_b+ep cap_c+i", as getcap writes them.
std::string GroupsText(CapabilityGroups& groups) {
    std::string text;
    for (const std::string& flags : groups.order) {
        if (!text.empty()) text += ' ';
        const std::vector<size_t>& caps = groups.caps[flags];
        for (size_t k = 0; k < caps.size(); ++k) text += (k ? "," : "") + CapName(caps[k]);
        text += "+" + flags;
    }
    return text;
}

}  // namespace

std::string CapabilityText(std::string_view raw) {
    if (raw.empty()) return "none";
    const auto unknown = [&] { return "unknown (" + ToHex(raw) + ")"; };
    if (raw.size() < 4) return unknown();
    const uint32_t magic = Le32(raw, 0);
    const uint32_t revision = magic & kRevisionMask;
    const size_t words = revision == kRevision1 ? 1 : 2;
    const size_t size = revision == kRevision1 ? 12 : revision == kRevision2 ? 20 : revision == kRevision3 ? 24 : 0;
    // The exact size keeps every later Le32 within raw, the root id at offset 20 included.
    if (size == 0 || raw.size() != size) return unknown();
    const bool effective = (magic & kEffective) != 0;

    // For example, magic 0x02000001 with a first permitted word of 0x80 gives "cap_setuid+ep".
    CapabilityGroups groups = Group(raw, words, effective);
    std::string text = GroupsText(groups);
    // Reached when no permitted or inheritable bit is set.
    if (text.empty()) text = effective ? "=e" : "=";
    if (revision == kRevision3 && Le32(raw, 20) != 0) text += " [rootid=" + std::to_string(Le32(raw, 20)) + "]";
    return text;
}

}  // namespace movra
