#pragma once
// The e-mail shared state, registered second at start-up. Placeholder until
// the e-mail cache lands: it holds nothing yet and, like the real one, is
// created empty and cannot fail.
namespace kestrova::email {

class EmailState {
 public:
  static EmailState create() { return EmailState(); }
};

}  // namespace kestrova::email
