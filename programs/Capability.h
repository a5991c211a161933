// File capabilities (the extended attribute "security.capability", struct vfs_cap_data) as
// people read them: "cap_setuid+ep", "cap_net_raw,cap_setuid+ep cap_sys_admin+i".
#pragma once

#include <string>
#include <string_view>

namespace movra {

// raw: the attribute's bytes; empty: the file has none ("none"). Bytes that are not a
// vfs_cap_data show as "unknown (HEX)".
std::string CapabilityText(std::string_view raw);

}  // namespace movra
