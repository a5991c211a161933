// check --rules FILE: per path pattern, which attributes are compared, and which paths are not
// reported at all. Without a rules file every attribute but the inode is compared.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace movra {

class Rules {
public:
    // The attributes a rule names, as bits; each is one attribute of a finding's changes
    // ("content" stands for the digest and the size).
    static constexpr uint32_t kContent = 1u << 0, kMode = 1u << 1, kOwner = 1u << 2, kGroup = 1u << 3, kNlink = 1u << 4,
                              kInode = 1u << 5, kTarget = 1u << 6, kCapability = 1u << 7, kAll = (1u << 8) - 1,
                              kDefault = kAll & ~kInode;
    static constexpr size_t kMostRules = 4096, kMostLine = 4096;

    // Reads file; false with error ("line 3: ...") on anything that is not a rule.
    bool Load(const std::string& file, std::string& error);

    // What is compared of path (relative to DIR): the last rule whose pattern matches, else the
    // defaults; 0 with ignored set where that rule ignores the path.
    uint32_t For(std::string_view path, bool& ignored) const;
    // The bit of a change's attribute name ("digest", "size", "mode", ...).
    static uint32_t Bit(const char* attribute);
    // Some rule compares the inode: every path is then compared in full.
    bool comparesInode() const { return inode_; }
    bool empty() const { return rules_.empty(); }

private:
    struct Rule {
        std::string pattern;
        bool ignore = false;
        uint32_t compare = kDefault;
    };
    bool Parse(const std::string& line, size_t number, std::string& error);
    static bool Matches(const std::string& pattern, const std::string& path);

    std::vector<Rule> rules_;
    bool inode_ = false;
};

}  // namespace movra
