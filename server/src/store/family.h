#pragma once

// What every family of queries (`store/users.h`, `store/messages.h`, ...) is built on. `Store` hands a
// family out (`store.messages()`); it holds only the store it came from and that store's connection, and
// each of its queries enters through the store's owner check like any other call.

#include "store/store.h"

namespace harbek::server {

namespace sqlite {
class Connection;
}

namespace store {

class Family {
 protected:
  explicit Family(Store& store);

  // Entered first by every query (see `Store::Call`).
  using Call = Store::Call;

  Store& store_;
  sqlite::Connection* const conn_;

 private:
  friend class harbek::server::Store;
};

}  // namespace store
}  // namespace harbek::server
