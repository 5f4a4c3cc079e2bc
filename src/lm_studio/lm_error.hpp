#pragma once
// The error of every LM Studio operation. message() is the Italian text the user sees.

#include <string>
#include <utility>

namespace corvia::lm_studio {

class LmError {
 public:
  enum class Kind { InvalidEndpoint, Unreachable, InvalidResponse, Stopped };

  static LmError invalid_endpoint() { return LmError(Kind::InvalidEndpoint, {}); }
  static LmError unreachable(std::string detail) { return LmError(Kind::Unreachable, std::move(detail)); }
  static LmError invalid_response(std::string detail) {
    return LmError(Kind::InvalidResponse, std::move(detail));
  }
  // The caller asked for the request to stop before its reply was read.
  static LmError stopped() { return LmError(Kind::Stopped, {}); }

  [[nodiscard]] Kind kind() const { return kind_; }
  [[nodiscard]] const std::string& detail() const { return detail_; }
  [[nodiscard]] std::string message() const {
    switch (kind_) {
      case Kind::InvalidEndpoint:
        return "l'indirizzo LM Studio deve usare http e puntare a 127.0.0.1 o localhost";
      case Kind::Unreachable:
        return "LM Studio non risponde: " + detail_;
      case Kind::InvalidResponse:
        return "risposta LM Studio non valida: " + detail_;
      case Kind::Stopped:
        return "richiesta a LM Studio interrotta";
    }
    return detail_;
  }

 private:
  LmError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
  Kind kind_;
  std::string detail_;
};

}  // namespace corvia::lm_studio
