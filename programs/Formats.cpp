/*
 * Maps hash ids to names and digest lengths, and sends each record to the codec of the chosen
 * format. Only JSON keeps a writer object between records; sum and text go through plain
 * functions.
 */
#include "Formats.h"

#include "InterfaceMovra.h"
#include "JsonCodec.h"
#include "Output.h"
#include "SumCodec.h"
#include "TextWriter.h"

namespace movra {

const char* AlgorithmName(int hashId) { return hashId == HASH_ID_SHA512 ? "SHA512" : "SHA256"; }

// Each hex digit holds four bits, so 256 bits make 64 digits and 512 make 128.
int HashIdOfLength(size_t hexDigits) {
    if (hexDigits == 64) return HASH_ID_SHA256;
    if (hexDigits == 128) return HASH_ID_SHA512;
    return 0;
}

RecordWriter::RecordWriter(Format format, bool zero, const std::string& root, const WalkOptions* walk)
    : format_(format), zero_(zero), listing_(walk != nullptr) {
    if (format == Format::Json) json_.reset(new JsonWriter(root, walk));
}

// Defined where JsonWriter is complete, as unique_ptr needs to delete it.
RecordWriter::~RecordWriter() = default;

bool RecordWriter::Write(const FileRecord& e, Output& out) const {
    switch (format_) {
        case Format::Json:
            return json_->Write(e, zero_ ? '\0' : '\n', out);
        case Format::Sum:
            return WriteSumLine(e, zero_, listing_, out);
        case Format::Text:
            return WriteTextLine(e, zero_, out);
        case Format::Raw:
            break;
    }
    return !out.failed();
}

}  // namespace movra
