// The bump arena behind a JSON document: a chain of blocks, newest first.
// Exposed on its own so its size rules can be tested directly.
#pragma once
#include <cstddef>
#include <cstdint>

namespace tarnwick {

// Header of a block; the block's capacity follows it, from offset
// kJsonArenaHeaderSize on, so pieces keep malloc's alignment.
struct JsonArenaBlock {
  JsonArenaBlock* previous;
  size_t used;
  size_t capacity;
};
inline constexpr size_t kJsonArenaHeaderSize = (sizeof(JsonArenaBlock) + 15) & ~size_t{15};

struct JsonArena {
  JsonArenaBlock* newest = nullptr;
};

inline constexpr size_t kJsonArenaBlockSize = 65536;

// Slow path: starts a new block of kJsonArenaBlockSize, or of exactly
// `rounded` bytes when larger. Null when memory runs out or the block size
// would overflow.
void* json_arena_allocate_block(JsonArena* arena, size_t rounded) noexcept;

// `size` bytes rounded up to a multiple of 16 (0 takes 16), or null.
inline void* json_arena_allocate(JsonArena* arena, size_t size) noexcept {
  if (size > SIZE_MAX - 15) return nullptr;
  size_t rounded = size == 0 ? 16 : (size + 15) & ~size_t{15};
  JsonArenaBlock* block = arena->newest;
  if (block != nullptr && block->capacity - block->used >= rounded) {
    char* piece = reinterpret_cast<char*>(block) + kJsonArenaHeaderSize + block->used;
    block->used += rounded;
    return piece;
  }
  return json_arena_allocate_block(arena, rounded);
}

// Frees every block; the arena is empty afterwards.
void json_arena_release(JsonArena* arena) noexcept;

}  // namespace tarnwick
