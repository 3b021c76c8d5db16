// The listeners' work that uses the server: handlers that run and answers
// handed to other threads to run. A listener's Stop returns after its bound
// even while such work runs on, so the server may be destroyed only once
// this counts none.
//
// Thread safety: every operation may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>

#include "http/http.h"

namespace quillora::app {

class InFlight : public std::enable_shared_from_this<InFlight> {
 public:
  // Held by one piece of work from the moment it is handed on until it is
  // destroyed, run or dropped.
  struct Token;

  static std::shared_ptr<InFlight> New();

  // `service`, with every handler run and every answer work it hands on
  // (Responder::AnswerFrom, AnswerWith) counted.
  http::Service Counted(http::Service service);
  http::Service Counted(http::Handler handler) { return Counted(http::Service{std::move(handler), nullptr}); }

  // Waits until no work is counted, at most `limit` (max: no limit); true
  // when none is.
  bool WaitIdle(std::chrono::milliseconds limit);

  size_t Count() const;

 private:
  InFlight() = default;
  std::shared_ptr<Token> Enter();
  void Leave();

  mutable std::mutex mu_;
  std::condition_variable idle_;
  size_t count_ = 0;
};

}  // namespace quillora::app
