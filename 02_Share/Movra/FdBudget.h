// How many workers a listing may start: on a table of their own, as many as asked; on the
// process's table, as many as the descriptors RLIMIT_NOFILE leaves free beside what the process
// holds already.
#pragma once

namespace movra {

unsigned PlanWorkers(unsigned want);

}  // namespace movra
