#pragma once
// Narrowing a directory of the effective user to owner-only access (mode 0700).
//
// A state folder the user's own tools left wider (a 0755 from a copy, a 0777 from a careless
// chmod) is the user's to narrow: nobody else gains anything from it. A folder in which another
// user already owns an entry may hold something planted while it was open, and is never
// narrowed into a private one. Blocking, stateless, any thread.

namespace velmora::platform {

// True when the open directory `directory_fd` is, on return, a directory owned by the effective
// user with mode exactly 0700. A directory of that user with any other mode is changed to 0700
// when none of its entries belongs to another user; its entries are listed again once it is
// closed to others, so an entry slipped in meanwhile is found too. False, with nothing changed,
// for a directory of another user, one with a foreign entry found before the change, or one whose
// entries can't be read; false after the change when a foreign entry appeared in between (the
// directory then stays 0700).
bool make_owned_directory_private(int directory_fd);

}  // namespace velmora::platform
