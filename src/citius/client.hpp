#pragma once
// The courts' platform client and its shared state. Placeholder until the
// courts' platform integration lands: creating the client cannot fail yet and
// the client talks to nothing.
#include <expected>
#include <memory>
#include <string>

#include "base/lock.hpp"

namespace kestrova::citius {

struct CitiusError {
  std::string message;
  // The error's debug description, as start-up reports it.
  std::string debug() const { return "CitiusError { message: \"" + message + "\" }"; }
};

class CitiusClient {
 public:
  static std::expected<CitiusClient, CitiusError> create() { return CitiusClient(); }
};

// The one client behind a lock that admits one holder at a time, in the
// order they asked; every operation that talks to the platform holds it for
// its whole run.
class CitiusState {
 public:
  using Mutex = base::FifoMutex<CitiusClient>;
  explicit CitiusState(CitiusClient client) : shared_(std::make_shared<Mutex>(std::move(client))) {}
  Mutex& client() const { return *shared_; }

 private:
  std::shared_ptr<Mutex> shared_;
};

}  // namespace kestrova::citius
