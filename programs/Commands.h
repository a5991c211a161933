// The subcommands. Each returns movra's exit status.
#pragma once

#include "Options.h"

namespace movra {

class Library;
class Messages;

int RunHash(const Options& opts, const Library& library, Messages& messages);
int RunList(const Options& opts, const Library& library, Messages& messages);
int RunCheck(const Options& opts, const Library& library, Messages& messages);

}  // namespace movra
