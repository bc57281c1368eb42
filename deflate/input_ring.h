// The input of an entry compressed on several threads, held in a ring of fixed size.
//
// Input offsets map to ring slots modulo the ring's size. The caller's thread pulls the
// entry's bytes in; parse jobs on any thread copy out the stretches they were given, and
// the block coding copies out what its window needs. The owner keeps the ring's low-water
// mark at the lowest offset still in use (release_before); every pull checks it and stops
// short of a slot that holds bytes still in use, so a miscounted reach shows as a refused
// pull instead of input overwritten under a parse.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>

#include "deflate/compressor.h"
#include "deflate/uninitialized_array.h"

namespace deflate {

// Every this many bytes touch_pages writes a byte: a page of the smallest size the systems we
// run on have.
inline constexpr std::size_t TOUCH_STEP = 4096;

// Writes a 0 into each page of [bytes, bytes + count), so that its memory is had, and cleared
// by the system, by the thread that calls it, before the memory's owner uses it.
inline void touch_pages(std::uint8_t* bytes, std::size_t count) {
  for (std::size_t at = 0; at < count; at += TOUCH_STEP)
    bytes[at] = 0;
}

class InputRing {
 public:
  // Input is pulled in runs of whole pieces (READ_PIECE, compressor.h): each read starts
  // where the last one ended and ends at a multiple of PIECE, so that a source that ends the
  // input at a limit ends it after the same bytes as on one thread.
  static constexpr std::size_t PIECE = READ_PIECE;

  // Room for at least `size` bytes, a whole number of pieces. Throws std::bad_alloc. The
  // slots are not cleared: a slot is only read after a pull stored into it, and clearing a
  // ring sized for a wide pool (several MiB) took milliseconds of the writer's thread before
  // the entry's first parse could be queued.
  explicit InputRing(std::size_t size)
      : size_((size + PIECE - 1) / PIECE * PIECE),
        bytes_(make_uninitialized_array<std::uint8_t>(size_)) {}

  // Writes the slots [from, from + count) once (touch_pages), before any pull: the pulls on
  // the caller's thread then take no page fault there. Entry: no pull has stored into those
  // slots, and no one else uses them meanwhile.
  void touch(std::size_t from, std::size_t count) {
    touch_pages(bytes_.get() + from, std::min(count, size_ - std::min(from, size_)));
  }

  // Forgets the previous entry; the next pull starts at offset 0 of a new one.
  void reset(void* owner, ReadInputFn read_input) {
    owner_ = owner;
    read_input_ = read_input;
    stored_end_ = 0;
    low_water_ = 0;
    ended_ = false;
  }

  // The bytes below `offset` are no longer needed: their slots may be filled again.
  void release_before(std::uint64_t offset) { low_water_ = offset; }

  // Whether pulling up to `end` would leave every byte from the low-water mark on in place:
  // the pull runs on to the end of a piece.
  bool has_room_for(std::uint64_t end) const {
    const std::uint64_t reach = (end + PIECE - 1) / PIECE * PIECE;
    return reach <= low_water_ + size_;
  }

  // Pulls input until at least `end` bytes of it are stored or the input has ended, each
  // read as long as the ring allows: up to the end of the piece that holds `end`, within the
  // whole pieces that are free, and up to the ring's last slot. False, having pulled only the
  // pieces that fit, when the next piece would reuse a slot below the low-water mark's reach.
  bool pull_until(std::uint64_t end) {
    const std::uint64_t size = size_;
    const std::uint64_t wanted = (end + PIECE - 1) / PIECE * PIECE;
    const std::uint64_t room = (low_water_ + size) / PIECE * PIECE;
    while (!ended_ && stored_end_ < end) {
      const std::uint64_t read_end = std::min(wanted, room);
      if (read_end <= stored_end_) return false;
      const std::uint64_t slot = stored_end_ % size;
      // The ring's size is a whole number of pieces, so its last slot ends one too.
      const auto ask = static_cast<std::uint32_t>(std::min(read_end - stored_end_, size - slot));
      const std::uint32_t got = read_input_(owner_, bytes_.get() + slot, ask);
      // A read cut short by the input's end is followed only by the read that finds it.
      if (got == 0 || got == 0xFFFFFFFF) {
        ended_ = true;
      } else {
        stored_end_ += got;
      }
    }
    return true;
  }

  // Hands the stored bytes at [from, from + count) to visit(bytes, length) in one run or,
  // where they wrap around the ring's end, two. Entry: they are stored and their slots not
  // yet reused.
  template <typename Visit>
  void visit(std::uint64_t from, std::size_t count, Visit&& visit) const {
    std::size_t slot = static_cast<std::size_t>(from % size_);
    while (count != 0) {
      const std::size_t run = std::min(count, size_ - slot);
      visit(bytes_.get() + slot, run);
      count -= run;
      slot = 0;
    }
  }

  // Copies the stored bytes at [from, from + count) to `out`. Entry: they are stored and
  // their slots not yet reused.
  void copy_out(std::uint64_t from, std::uint8_t* out, std::size_t count) const {
    visit(from, count, [&out](const std::uint8_t* bytes, std::size_t run) {
      std::memcpy(out, bytes, run);
      out += run;
    });
  }

  std::uint64_t stored_end() const { return stored_end_; }  // input bytes pulled so far
  bool ended() const { return ended_; }                     // the input has reported its end
  std::size_t size() const { return size_; }

 private:
  std::size_t size_;                       // the slots' count, a whole number of pieces
  std::unique_ptr<std::uint8_t[]> bytes_;  // the slots
  void* owner_ = nullptr;                  // handed to read_input
  ReadInputFn read_input_ = nullptr;       // the entry's input
  std::uint64_t stored_end_ = 0;           // offset of the next byte to pull
  std::uint64_t low_water_ = 0;            // the lowest offset still in use
  bool ended_ = false;                     // read_input reported the end (or a failure)
};

}  // namespace deflate
