// The queue of unsent replies: order, partial sends across blocks, and the
// memory it takes for many short replies.
#include "net/send_queue.h"

#include <gtest/gtest.h>

#include <string>

namespace ovt::net {
namespace {

std::string Gathered(const SendQueue& q) {
    ByteRange parts[16];
    const size_t n = q.Gather(parts, 16);
    std::string out;
    for (size_t i = 0; i < n; ++i) out.append(parts[i].bytes, parts[i].size);
    return out;
}

// Everything the queue holds, sent in as many gathers as it takes.
std::string SendAll(SendQueue& q) {
    std::string sent;
    while (!q.empty()) {
        const std::string part = Gathered(q);
        sent += part;
        q.Consume(part.size());
    }
    return sent;
}

TEST(SendQueue, KeepsOrderAcrossShortLongAndEmptyChunksWhileSentInPieces) {
    const std::string longReply(300, 'x');
    const std::string chunks[] = {"250 OK\r\n",         "",
                                  longReply + "\r\n",   std::string(64, 'y'),
                                  std::string(65, 'z'), "221 bye\r\n"};
    std::string all;
    for (int round = 0; round < 3; ++round) {  // the second and third reuse the entries
        SendQueue q;
        all.clear();
        for (const std::string& c : chunks) {
            q.Push(c.data(), static_cast<int32_t>(c.size()));
            all += c;
        }
        EXPECT_EQ(q.bytes(), all.size());
        EXPECT_EQ(Gathered(q), all);
        // Sent 7 bytes at a time: every cut lands somewhere else in a chunk.
        std::string sent;
        while (!q.empty()) {
            const std::string next = Gathered(q).substr(0, 7);
            sent += next;
            q.Consume(next.size());
        }
        EXPECT_EQ(sent, all);
        EXPECT_EQ(q.bytes(), 0u);
    }
}

TEST(SendQueue, ManyChunksSurviveTheDropOfSentEntries) {
    SendQueue q;
    std::string expected;
    for (int i = 0; i < 200; ++i) {
        const std::string reply = "250 " + std::to_string(i) + "\r\n";
        q.Push(reply.data(), static_cast<int32_t>(reply.size()));
        expected += reply;
        if (i % 3 == 2) {  // the front goes while more are pushed
            const size_t front = static_cast<size_t>(q.front_size());
            q.Consume(front);
            expected.erase(0, front);
        }
    }
    EXPECT_EQ(SendAll(q), expected);
}

// The one short reply most reads bring stays inside its entry, read after
// read: no block is allocated for it, and the replies after it fill that
// room before one is.
TEST(SendQueue, AShortReplyAloneTakesNoBlock) {
    SendQueue q;
    const std::string reply = "250 OK\r\n";
    for (int read = 0; read < 3; ++read) {
        q.Push(reply.data(), static_cast<int32_t>(reply.size()));
        EXPECT_LT(q.allocated(), SendQueue::kBlockBytes);
        EXPECT_EQ(Gathered(q), reply);
        q.Consume(reply.size());
        EXPECT_TRUE(q.empty());
    }
    std::string expected;
    for (int i = 0; i < 8; ++i) {
        q.Push(reply.data(), static_cast<int32_t>(reply.size()));
        expected += reply;
    }
    EXPECT_LT(q.allocated(), SendQueue::kBlockBytes) << "eight fill the inline room";
    q.Push(reply.data(), static_cast<int32_t>(reply.size()));
    expected += reply;
    EXPECT_GE(q.allocated(), SendQueue::kBlockBytes) << "the ninth opens a block";
    EXPECT_EQ(SendAll(q), expected);
}

// A flood of short replies shares blocks: the queue takes about the bytes it
// holds, not an entry per reply.
TEST(SendQueue, ShortRepliesShareBlocks) {
    SendQueue q;
    const std::string reply = "250 OK\r\n";
    for (int i = 0; i < 20000; ++i) q.Push(reply.data(), static_cast<int32_t>(reply.size()));
    EXPECT_EQ(q.bytes(), 20000 * reply.size());
    EXPECT_LE(q.allocated(), q.bytes() + q.bytes() / 8 + SendQueue::kBlockBytes);
    // A long reply after them fills the last block's room, then takes a block of its size.
    const std::string big(1 << 20, 'm');
    q.Push(big.data(), static_cast<int32_t>(big.size()));
    EXPECT_LE(q.allocated(), q.bytes() + q.bytes() / 8 + SendQueue::kBlockBytes);
    q.Consume(q.bytes());
    EXPECT_TRUE(q.empty());
    q.ReleaseStorage();
    EXPECT_EQ(q.allocated(), 0u);
}

}  // namespace
}  // namespace ovt::net
