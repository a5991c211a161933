// The default slots of the growable byte buffer.
#include <string>

#include <gtest/gtest.h>

#include "NDynArray.h"

namespace {

// Exercises the record's function slots, which take the record itself as first argument. Make
// builds an empty record with the default slots, and Content reads a whole one back to check what
// the writes and reads did.
NDynArray Make() {
    return NDynArray{NDynArray__WriteDataImpl, NDynArray__ReadDataImpl, NDynArray__size, NDynArray__data, {}};
}

std::string Content(NDynArray& a) {
    std::string s(a.size(&a), '\0');
    EXPECT_EQ(a.ReadData(&a, &s[0], s.size()), s.size());
    return s;
}

TEST(NDynArray, NewRecordIsEmpty) {
    NDynArray a = Make();
    char c = 'x';
    EXPECT_EQ(a.size(&a), 0u);
    // Reading an empty record returns 0 and leaves the destination alone.
    EXPECT_EQ(a.ReadData(&a, &c, 1), 0u);
    EXPECT_EQ(c, 'x');
}

TEST(NDynArray, WriteReplacesTheContent) {
    NDynArray a = Make();
    a.WriteData(&a, "0123456789", 10);
    EXPECT_EQ(Content(a), "0123456789");
    a.WriteData(&a, "abc", 3);
    EXPECT_EQ(a.size(&a), 3u);
    EXPECT_EQ(Content(a), "abc");
    EXPECT_EQ(std::string(a.data(&a), 3), "abc");
    // A null source with length 0 is a valid write and empties the record.
    a.WriteData(&a, nullptr, 0);
    EXPECT_EQ(a.size(&a), 0u);
}

TEST(NDynArray, ReadCopiesAtMostTheContentAndDoesNotConsume) {
    NDynArray a = Make();
    a.WriteData(&a, "hello", 5);
    char big[16] = {};
    EXPECT_EQ(a.ReadData(&a, big, sizeof big), 5u);
    EXPECT_EQ(std::string(big, 5), "hello");
    // The third '#' must survive, which shows that a read of 2 writes no terminator.
    char small[3] = {'#', '#', '#'};
    EXPECT_EQ(a.ReadData(&a, small, 2), 2u);
    EXPECT_EQ(std::string(small, 3), "he#");
    EXPECT_EQ(a.ReadData(&a, small, 0), 0u);
    EXPECT_EQ(Content(a), "hello") << "a second read starts from the beginning again";
}

}  // namespace
