#include "app/in_flight.h"

#include <utility>

namespace quillora::app {

struct InFlight::Token {
  explicit Token(std::shared_ptr<InFlight> owner) : owner(std::move(owner)) {}
  ~Token() { owner->Leave(); }
  Token(const Token&) = delete;
  Token& operator=(const Token&) = delete;
  const std::shared_ptr<InFlight> owner;
};

namespace {

std::function<http::Response()> Holding(std::shared_ptr<InFlight::Token> token, std::function<http::Response()> work) {
  return [token = std::move(token), work = std::move(work)] { return work(); };
}

// Passes the answer on, with the work it hands to other threads counted.
class CountedAnswer : public http::Responder::Target {
 public:
  using Enter = std::function<std::shared_ptr<InFlight::Token>()>;
  CountedAnswer(http::Responder inner, Enter enter) : inner_(std::move(inner)), enter_(std::move(enter)) {}

  // The request went to the pool after all: the listener answers it there.
  void Disarm() { armed_ = false; }

  void Send(http::Response response) override {
    if (armed_) inner_.Answer(std::move(response));
  }
  void SendFrom(std::function<http::Response()> work) override {
    if (armed_) inner_.AnswerFrom(Holding(enter_(), std::move(work)));
  }
  void SendWith(std::function<http::Response()> work) override {
    if (armed_) inner_.AnswerWith(Holding(enter_(), std::move(work)));
  }

 private:
  const http::Responder inner_;
  const Enter enter_;
  bool armed_ = true;  // changed on the I/O thread before any other thread sees the answer
};

}  // namespace

std::shared_ptr<InFlight> InFlight::New() { return std::shared_ptr<InFlight>(new InFlight()); }

std::shared_ptr<InFlight::Token> InFlight::Enter() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    ++count_;
  }
  return std::make_shared<Token>(shared_from_this());
}

void InFlight::Leave() {
  std::lock_guard<std::mutex> lock(mu_);
  if (--count_ == 0) idle_.notify_all();
}

bool InFlight::WaitIdle(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(mu_);
  const auto idle = [this] { return count_ == 0; };
  if (limit == std::chrono::milliseconds::max()) {
    idle_.wait(lock, idle);
    return true;
  }
  return idle_.wait_for(lock, limit, idle);
}

size_t InFlight::Count() const {
  std::lock_guard<std::mutex> lock(mu_);
  return count_;
}

http::Service InFlight::Counted(http::Service service) {
  std::weak_ptr<InFlight> weak = weak_from_this();
  // The listener keeps its service for as long as any of its threads runs;
  // the count must not keep itself alive through it.
  auto enter = [weak]() -> std::shared_ptr<Token> {
    std::shared_ptr<InFlight> self = weak.lock();
    return self ? self->Enter() : nullptr;
  };
  http::Service out;
  if (service.handler) {
    out.handler = [enter, handler = std::move(service.handler)](http::Request& r) {
      const std::shared_ptr<Token> token = enter();
      return handler(r);
    };
  }
  if (service.direct) {
    out.direct = [enter, direct = std::move(service.direct)](http::Request& r, const http::Responder& answer) {
      auto counted = std::make_shared<CountedAnswer>(answer, enter);
      const http::Responder responder(counted);
      const bool taken = direct(r, responder);
      // Before `responder` goes: an unanswered one answers when dropped.
      if (!taken) counted->Disarm();
      return taken;
    };
  }
  return out;
}

}  // namespace quillora::app
