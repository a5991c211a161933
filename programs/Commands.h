// The subcommands. Each returns movra's exit status.
#pragma once

#include "Arguments.h"

namespace movra {

class Library;
class Messages;

int RunHash(const Arguments& args, const Library& library, Messages& messages);
int RunList(const Arguments& args, const Library& library, Messages& messages);
int RunCheck(const Arguments& args, const Library& library, Messages& messages);

}  // namespace movra
