// Answers that cannot be trusted, on every document type: the OFD takes each request and answers
// it, and the answer is garbled on its way (cut in the header or the body, a body of random
// bytes, a header of another protocol, register or request, a Size that does not fit, an answer
// after the read limit, a close right after the header). None of them is a refusal: the document
// keeps its row and numbers, is completed offline, and goes again under its own request number
// once answers come through. A header that checks hands the register its token whatever becomes
// of the body (the OFD rotates tokens and holds only the new one), and the register is stored
// with it; a header that fails the check hands over nothing. After every case the frames the OFD
// took and the journal match one to one. Included by ofd_answer_faults_test.cpp
// (SQLite) and ofd_answer_faults_dbtest.cpp (PostgreSQL), each instantiating it for its backend.
#pragma once

#include <random>
#include <string>

#include "cashregister/engine/offline_queue.h"
#include "cashregister/testing/backend_register.h"

namespace korvane::answer_faults_test {

enum class TGarble {
  kTruncatedHeader,
  kTruncatedBody,
  kRandomBody,
  kWrongAppCode,
  kWrongVersion,
  kWrongRequestNumber,
  kWrongRegisterId,
  kSizeTooLarge,
  kSizeTooSmall,
  kAfterTheTimeout,
  kClosedAfterHeader,
};

inline const char* GarbleName(TGarble g) {
  switch (g) {
    case TGarble::kTruncatedHeader:
      return "truncated header";
    case TGarble::kTruncatedBody:
      return "truncated body";
    case TGarble::kRandomBody:
      return "random body";
    case TGarble::kWrongAppCode:
      return "wrong AppCode";
    case TGarble::kWrongVersion:
      return "wrong version";
    case TGarble::kWrongRequestNumber:
      return "wrong request number";
    case TGarble::kWrongRegisterId:
      return "wrong register id";
    case TGarble::kSizeTooLarge:
      return "Size too large";
    case TGarble::kSizeTooSmall:
      return "Size too small";
    case TGarble::kAfterTheTimeout:
      return "answer after the timeout";
    default:
      return "closed after the header";
  }
}

// The header arrives and checks (AppCode, version, register id, request number, a possible Size);
// only the body is broken.
inline bool HeaderChecks(TGarble g) {
  switch (g) {
    case TGarble::kTruncatedBody:
    case TGarble::kRandomBody:
    case TGarble::kSizeTooLarge:
    case TGarble::kSizeTooSmall:
    case TGarble::kClosedAfterHeader:
      return true;
    default:
      return false;
  }
}

// The OFD's answer, garbled as the mode says. A header that checks keeps the OFD's new token;
// every other carries kGarbledToken.
inline void Garble(TGarble mode, fakes::TOfdScript& s) {
  if (!HeaderChecks(mode)) s.token = kGarbledToken;
  const std::string body = Encode(s.response);
  const auto size = static_cast<std::uint32_t>(kHeaderSize + body.size());
  switch (mode) {
    case TGarble::kTruncatedHeader:
      s.cut_after = 10;
      break;
    case TGarble::kTruncatedBody:
      s.cut_in_body_half = true;
      break;
    case TGarble::kRandomBody: {
      std::mt19937 random(static_cast<unsigned>(body.size()));
      std::string bytes(body.size(), '\0');
      for (char& c : bytes) c = static_cast<char>(random());
      bytes[0] = '\xFF';  // never a valid first tag
      s.body = bytes;
      break;
    }
    case TGarble::kWrongAppCode:
      s.edit_header = [](THeader& h) { h.AppCode = 0x81A3; };
      break;
    case TGarble::kWrongVersion:
      s.edit_header = [](THeader& h) { h.version = kOfdProtocolVersion + 1; };
      break;
    case TGarble::kWrongRequestNumber:
      s.edit_header = [](THeader& h) { h.ReqNum = NextRequestNumber(h.ReqNum); };
      break;
    case TGarble::kWrongRegisterId:
      s.edit_header = [](THeader& h) { ++h.id; };
      break;
    case TGarble::kSizeTooLarge:
      s.size = size + 7;
      break;
    case TGarble::kSizeTooSmall:
      s.size = size - 3;
      break;
    case TGarble::kAfterTheTimeout:
      s.delay = kReadLimit + 200ms;
      break;
    case TGarble::kClosedAfterHeader:
      s.cut_after = kHeaderSize;
      break;
  }
}

class AnswerFaultsTest : public BackendRegisterTest {
 protected:
  void ArmGarble(TGarble mode, TDoc doc) {
    EditAnswers(
        [mode, command = CommandOf(doc)](const fakes::TReceivedFrame& frame, fakes::TOfdScript& s) {
          if (frame.request.command() != command) return false;
          Garble(mode, s);
          return true;
        });
  }
};

TEST_P(AnswerFaultsTest, AnAnswerThatCannotBeTrustedKeepsTheDocumentAndItGoesAgainUnderItsNumber) {
  const TGarble modes[] = {
      TGarble::kTruncatedHeader, TGarble::kTruncatedBody,     TGarble::kRandomBody,
      TGarble::kWrongAppCode,    TGarble::kWrongVersion,      TGarble::kWrongRequestNumber,
      TGarble::kWrongRegisterId, TGarble::kSizeTooLarge,      TGarble::kSizeTooSmall,
      TGarble::kAfterTheTimeout, TGarble::kClosedAfterHeader,
  };
  for (const TGarble mode : modes) {
    for (const TDoc doc : {TDoc::kSale, TDoc::kDeposit, TDoc::kXReport, TDoc::kZClose}) {
      SCOPED_TRACE(std::string(GarbleName(mode)) + ", " + DocName(doc));
      ASSERT_FALSE(reg_.is_offline);
      // A shift to close.
      if (doc == TDoc::kZClose) {
        ASSERT_EQ(Run(TDoc::kSale), 0);
      }
      const std::size_t frames_before = server_.Received().size();
      ArmGarble(mode, doc);
      const std::uint16_t number = NextRequestNumber(reg_.req_num);

      // The caller is told the document stands, completed offline.
      ASSERT_EQ(Run(doc), 0);
      ASSERT_EQ(server_.Received().size(), frames_before + 1);
      EXPECT_TRUE(server_.Received().back().answered) << "the OFD took the request";
      EXPECT_TRUE(reg_.is_offline) << "the answer was taken";
      EXPECT_NE(reg_.ofd_token, kGarbledToken);
      if (HeaderChecks(mode)) {
        const std::uint32_t rotated = server_.Received().back().answer_token;
        EXPECT_EQ(reg_.ofd_token, rotated) << "the checked header's token was not taken";
        Reload();
        EXPECT_EQ(reg_.ofd_token, rotated) << "the register was not stored with it";
      }
      auto rows = Rows();
      ASSERT_FALSE(rows.empty());
      EXPECT_EQ(rows.back().req_num, number) << "the document lost its row";
      EXPECT_FALSE(rows.back().is_processed);

      // The register's next document follows on.
      ASSERT_EQ(Run(TDoc::kDeposit), 0);
      rows = Rows();
      EXPECT_EQ(rows.back().req_num, NextRequestNumber(number));

      // Once answers come through, the kept document goes again under its own number.
      CheckOfflineQueue(reg_, false);
      EXPECT_FALSE(reg_.is_offline);
      const auto frames = server_.Received();
      ASSERT_GE(frames.size(), frames_before + 3);
      EXPECT_EQ(frames[frames_before + 1].header.ReqNum, number);
      EXPECT_EQ(Identity(frames[frames_before + 1].request),
                Identity(frames[frames_before].request));
      ExpectOfdAndJournalMatch();
      if (HasFailure()) return;
    }
  }
}

// The OFD's answer in two writes: the header, command and result first, the rest of the body a
// while later (within the read limit). It is read whole and taken as the OFD gave it.
TEST_P(AnswerFaultsTest, AnAnswerThatComesInTwoPartsIsTakenWhole) {
  for (const TDoc doc : {TDoc::kSale, TDoc::kDeposit, TDoc::kXReport, TDoc::kZClose}) {
    SCOPED_TRACE(DocName(doc));
    if (doc == TDoc::kZClose) {
      ASSERT_EQ(Run(TDoc::kSale), 0);
    }
    EditAnswers([command = CommandOf(doc)](const fakes::TReceivedFrame& frame,
                                           fakes::TOfdScript& s) {
      if (frame.request.command() != command) return false;
      // The body opens with command (08 nn) and result (12 02 08 00: result_code 0, no text).
      EXPECT_TRUE(s.response.result().result_text().empty());
      s.pause_after = kHeaderSize + 6;
      s.pause = 100ms;
      return true;
    });
    ASSERT_EQ(Run(doc), 0);
    EXPECT_FALSE(reg_.is_offline) << "the answer was not taken";
    const auto rows = Rows();
    ASSERT_FALSE(rows.empty());
    EXPECT_TRUE(rows.back().has_response);
    EXPECT_TRUE(rows.back().is_processed);
    const auto answer = server_.Received().back().answer;
    if (doc == TDoc::kSale) {
      ASSERT_FALSE(answer.ticket().ticket_number().empty());
      EXPECT_EQ(rows.back().request.ticket().printed_document_number_old(),
                answer.ticket().ticket_number())
          << "the receipt lost its fiscal number";
    }
    if (doc == TDoc::kXReport || doc == TDoc::kZClose) {
      ASSERT_TRUE(answer.has_report());
      proto::message::TResponse journalled;
      Decode(journalled, JournalBytes(rows.back().response_data));
      EXPECT_TRUE(journalled.has_report()) << "the report the OFD sent back is missing";
    }
  }
  ExpectOfdAndJournalMatch();
}

}  // namespace korvane::answer_faults_test
