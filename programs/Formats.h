// The output formats of hash and list, one record a line: text (TextWriter.h), sum (SumCodec.h)
// and json (JsonCodec.h, JSON Lines). With -z a NUL ends each line and names are written as
// they are.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "FileRecord.h"
#include "Options.h"

namespace movra {

class JsonWriter;
class Output;

const char* AlgorithmName(int hashId);
// The algorithm whose digest has this many hex digits; 0 for none.
int HashIdOfLength(size_t hexDigits);

class RecordWriter {
public:
    // root: the resolved root written into json records (empty for hash); walk: null for hash.
    RecordWriter(Format format, bool zero, const std::string& root, const WalkOptions* walk);
    ~RecordWriter();
    RecordWriter(const RecordWriter&) = delete;
    RecordWriter& operator=(const RecordWriter&) = delete;

    // Writes the record's line, if the format has one for it (sum and text skip failed records
    // and sum skips links). False once output has failed.
    bool Write(const FileRecord& record, Output& out) const;

private:
    Format format_;
    bool zero_;
    bool listing_;
    std::unique_ptr<const JsonWriter> json_;
};

}  // namespace movra
