// The state record's layout as a list of its fields, and the fingerprint made from it.
//
// Every struct of the record has a list below: one line per field, in declaration order. The
// fingerprint mixes, for every field, its name, offset and size and the shape of its type (the
// fingerprint of a struct of the record, an array's element and length, a word's size and
// sign), and then the constants whose meaning the layout carries: the command table that
// numbers framesByCommand. A next process compares it with its own before it reads anything
// else of the record, so a field moved, resized, renamed, inserted or removed, or commands
// counted in another order, is a record of another layout and is never misread.
//
// The build checks that each list covers its struct: the fields follow each other without a
// gap, except before a field the record aligns to a cache line, and end where the struct ends.
// A field declared but not listed fails the build.
//
// To add a field to a struct of the record: declare it there, and add
//     KAVO_RECORD_FIELD(Struct, newField),
// at the same place in that struct's list here. A struct new to the record gets a list of its
// own (a RecordFields specialisation, as below).
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "session/room_state.h"

namespace kavo {
namespace room_layout {

struct Field {
  const char* name;
  std::size_t offset;
  std::size_t size;
  std::uint64_t shape;  // of the field's type
};

constexpr std::uint64_t kFnvBasis = 14695981039346656037ull;
constexpr std::uint64_t Mix(std::uint64_t hash, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) {
    hash = (hash ^ ((value >> (8 * i)) & 0xFF)) * 1099511628211ull;
  }
  return hash;
}
constexpr std::uint64_t MixText(std::uint64_t hash, const char* text) {
  for (; *text != '\0'; ++text)
    hash = (hash ^ static_cast<unsigned char>(*text)) * 1099511628211ull;
  return Mix(hash, 0);
}

// The list of a struct of the record; specialised for each one below.
template <typename T>
struct RecordFields;

template <typename T, typename = void>
struct IsRecord : std::false_type {};
template <typename T>
struct IsRecord<T, std::void_t<decltype(RecordFields<T>::kList)>> : std::true_type {};

template <typename T>
constexpr std::uint64_t ShapeOf();

template <typename T>
constexpr std::uint64_t RecordFingerprint() {
  std::uint64_t hash = Mix(kFnvBasis, sizeof(T));
  for (const Field& field : RecordFields<T>::kList) {
    hash = MixText(hash, field.name);
    hash = Mix(hash, field.offset);
    hash = Mix(hash, field.size);
    hash = Mix(hash, field.shape);
  }
  return hash;
}

template <typename T>
struct Shape {
  static constexpr std::uint64_t Of() {
    if constexpr (IsRecord<T>::value) {
      return RecordFingerprint<T>();
    } else {
      static_assert(std::is_arithmetic<T>::value, "a field of the record is a word or a record");
      return Mix(Mix(kFnvBasis, sizeof(T)), std::is_signed<T>::value ? 1 : 0);
    }
  }
};
template <typename T>
struct Shape<std::atomic<T>> {
  static constexpr std::uint64_t Of() { return Shape<T>::Of(); }
};
template <typename T, std::size_t N>
struct Shape<T[N]> {
  static constexpr std::uint64_t Of() { return Mix(Mix(Shape<T>::Of(), N), 0xA77A7); }
};
template <typename T>
constexpr std::uint64_t ShapeOf() {
  return Shape<std::remove_cv_t<T>>::Of();
}

// Whether the list covers every byte of T: no field left out of it.
template <typename T>
constexpr bool Covers() {
  std::size_t end = 0;
  for (const Field& field : RecordFields<T>::kList) {
    if (field.offset != end &&
        !(field.offset > end && field.offset % 64 == 0 && field.offset - end < 64)) {
      return false;
    }
    end = field.offset + field.size;
  }
  return end == sizeof(T);
}

#define KAVO_RECORD_FIELD(Struct, member)                          \
  ::kavo::room_layout::Field {                                     \
#member, offsetof(Struct, member), sizeof(Struct::member),     \
        ::kavo::room_layout::ShapeOf < decltype(Struct::member)>() \
  }

// ---- The lists ------------------------------------------------------------------------------

template <>
struct RecordFields<ReceiveMark> {
  static constexpr Field kList[] = {
      KAVO_RECORD_FIELD(ReceiveMark, readPos),      KAVO_RECORD_FIELD(ReceiveMark, writePos),
      KAVO_RECORD_FIELD(ReceiveMark, lastSequence), KAVO_RECORD_FIELD(ReceiveMark, receiveCount),
      KAVO_RECORD_FIELD(ReceiveMark, bytesRead),    KAVO_RECORD_FIELD(ReceiveMark, readingStopped),
      KAVO_RECORD_FIELD(ReceiveMark, unused),
  };
};

template <>
struct RecordFields<SendMark> {
  static constexpr Field kList[] = {
      KAVO_RECORD_FIELD(SendMark, readPos),      KAVO_RECORD_FIELD(SendMark, writePos),
      KAVO_RECORD_FIELD(SendMark, sendCount),    KAVO_RECORD_FIELD(SendMark, unused),
      KAVO_RECORD_FIELD(SendMark, bytesWritten),
  };
};

template <typename Mark>
struct RecordFields<MarkCopy<Mark>> {
  static constexpr Field kList[] = {
      KAVO_RECORD_FIELD(MarkCopy<Mark>, sequence),
      KAVO_RECORD_FIELD(MarkCopy<Mark>, mark),
  };
};

template <typename Mark>
struct RecordFields<MarkPair<Mark>> {
  static constexpr Field kList[] = {
      KAVO_RECORD_FIELD(MarkPair<Mark>, copy),
  };
};

template <>
struct RecordFields<StationRecord> {
  static constexpr Field kList[] = {
      KAVO_RECORD_FIELD(StationRecord, address),
      KAVO_RECORD_FIELD(StationRecord, inUse),
      KAVO_RECORD_FIELD(StationRecord, unused),
  };
};

template <>
struct RecordFields<FigureRecord> {
  static constexpr Field kList[] = {
      KAVO_RECORD_FIELD(FigureRecord, payloadReceived),
      KAVO_RECORD_FIELD(FigureRecord, framesByCommand),
      KAVO_RECORD_FIELD(FigureRecord, overLong),
      KAVO_RECORD_FIELD(FigureRecord, sequenceBreaks),
      KAVO_RECORD_FIELD(FigureRecord, heldBackMs),
      KAVO_RECORD_FIELD(FigureRecord, payloadSent),
      KAVO_RECORD_FIELD(FigureRecord, framesSent),
      KAVO_RECORD_FIELD(FigureRecord, queueFull),
      KAVO_RECORD_FIELD(FigureRecord, pingsSent),
  };
};

template <>
struct RecordFields<SlotRecord> {
  static constexpr Field kList[] = {
      KAVO_RECORD_FIELD(SlotRecord, connection),   KAVO_RECORD_FIELD(SlotRecord, peerAddress),
      KAVO_RECORD_FIELD(SlotRecord, peerPort),     KAVO_RECORD_FIELD(SlotRecord, failed),
      KAVO_RECORD_FIELD(SlotRecord, acksMeasured), KAVO_RECORD_FIELD(SlotRecord, openedAt),
      KAVO_RECORD_FIELD(SlotRecord, lastReceived), KAVO_RECORD_FIELD(SlotRecord, figures),
      KAVO_RECORD_FIELD(SlotRecord, shareCredit),  KAVO_RECORD_FIELD(SlotRecord, shareFilledAt),
      KAVO_RECORD_FIELD(SlotRecord, shareStarted), KAVO_RECORD_FIELD(SlotRecord, heldBackTold),
      KAVO_RECORD_FIELD(SlotRecord, stations),     KAVO_RECORD_FIELD(SlotRecord, receive),
      KAVO_RECORD_FIELD(SlotRecord, send),         KAVO_RECORD_FIELD(SlotRecord, crashedIn),
      KAVO_RECORD_FIELD(SlotRecord, crashStrikes), KAVO_RECORD_FIELD(SlotRecord, receiveRing),
      KAVO_RECORD_FIELD(SlotRecord, sendRing),
  };
};

template <>
struct RecordFields<TotalsRecord> {
  static constexpr Field kList[] = {
      KAVO_RECORD_FIELD(TotalsRecord, sessionsAccepted),
      KAVO_RECORD_FIELD(TotalsRecord, sessionsClosed),
      KAVO_RECORD_FIELD(TotalsRecord, framesReceived),
      KAVO_RECORD_FIELD(TotalsRecord, payloadReceived),
      KAVO_RECORD_FIELD(TotalsRecord, framesByCommand),
      KAVO_RECORD_FIELD(TotalsRecord, framesSent),
      KAVO_RECORD_FIELD(TotalsRecord, payloadSent),
      KAVO_RECORD_FIELD(TotalsRecord, queueFull),
      KAVO_RECORD_FIELD(TotalsRecord, overLong),
      KAVO_RECORD_FIELD(TotalsRecord, sequenceBreaks),
      KAVO_RECORD_FIELD(TotalsRecord, pingsSent),
      KAVO_RECORD_FIELD(TotalsRecord, heldBackMs),
      KAVO_RECORD_FIELD(TotalsRecord, limitCounts),
      KAVO_RECORD_FIELD(TotalsRecord, handOversPlanned),
      KAVO_RECORD_FIELD(TotalsRecord, handOversAfterCrash),
      KAVO_RECORD_FIELD(TotalsRecord, connectionsResumed),
      KAVO_RECORD_FIELD(TotalsRecord, connectionsNotResumed),
  };
};

template <>
struct RecordFields<KeptRange> {
  static constexpr Field kList[] = {
      KAVO_RECORD_FIELD(KeptRange, network),
      KAVO_RECORD_FIELD(KeptRange, prefix),
  };
};

template <>
struct RecordFields<KeptSettings> {
  static constexpr Field kList[] = {
      KAVO_RECORD_FIELD(KeptSettings, server),
      KAVO_RECORD_FIELD(KeptSettings, port),
      KAVO_RECORD_FIELD(KeptSettings, statusServer),
      KAVO_RECORD_FIELD(KeptSettings, statusPort),
      KAVO_RECORD_FIELD(KeptSettings, limits),
      KAVO_RECORD_FIELD(KeptSettings, allowGiven),
      KAVO_RECORD_FIELD(KeptSettings, showAddresses),
      KAVO_RECORD_FIELD(KeptSettings, freezeAcceptLoop),
      KAVO_RECORD_FIELD(KeptSettings, denyCount),
      KAVO_RECORD_FIELD(KeptSettings, allowCount),
      KAVO_RECORD_FIELD(KeptSettings, deny),
      KAVO_RECORD_FIELD(KeptSettings, allow),
      KAVO_RECORD_FIELD(KeptSettings, check),
  };
};

template <>
struct RecordFields<KeptSettingsRecord> {
  static constexpr Field kList[] = {
      KAVO_RECORD_FIELD(KeptSettingsRecord, copy),
      KAVO_RECORD_FIELD(KeptSettingsRecord, current),
      KAVO_RECORD_FIELD(KeptSettingsRecord, unused),
  };
};

template <>
struct RecordFields<RoomStateHeader> {
  static constexpr Field kList[] = {
      KAVO_RECORD_FIELD(RoomStateHeader, magic),
      KAVO_RECORD_FIELD(RoomStateHeader, fingerprint),
      KAVO_RECORD_FIELD(RoomStateHeader, headerBytes),
      KAVO_RECORD_FIELD(RoomStateHeader, slotBytes),
      KAVO_RECORD_FIELD(RoomStateHeader, slots),
      KAVO_RECORD_FIELD(RoomStateHeader, ringBytes),
      KAVO_RECORD_FIELD(RoomStateHeader, handedOver),
      KAVO_RECORD_FIELD(RoomStateHeader, unused),
      KAVO_RECORD_FIELD(RoomStateHeader, clockBase),
      KAVO_RECORD_FIELD(RoomStateHeader, generation),
      KAVO_RECORD_FIELD(RoomStateHeader, totals),
      KAVO_RECORD_FIELD(RoomStateHeader, settings),
      KAVO_RECORD_FIELD(RoomStateHeader, crashSignal),
      KAVO_RECORD_FIELD(RoomStateHeader, settled),
      KAVO_RECORD_FIELD(RoomStateHeader, quietEnds),
      KAVO_RECORD_FIELD(RoomStateHeader, breakerUnused),
#ifdef KAVO_STATE_TEST_PADDING
      KAVO_RECORD_FIELD(RoomStateHeader, testPadding),
#endif
  };
};

template <>
struct RecordFields<RoomState> {
  static constexpr Field kList[] = {
      KAVO_RECORD_FIELD(RoomState, header),
      KAVO_RECORD_FIELD(RoomState, slots),
  };
};

#undef KAVO_RECORD_FIELD

// ---- The constants the layout carries ------------------------------------------------------

// framesByCommand is numbered by the command table: the kind of every command letter.
constexpr std::uint64_t CommandTableFingerprint() {
  std::uint64_t hash = Mix(kFnvBasis, kCommandKinds);
  for (const unsigned char kind : kCommandKindTable.kind) hash = Mix(hash, kind);
  return hash;
}

constexpr std::uint64_t LayoutFingerprint() {
  std::uint64_t hash = RecordFingerprint<RoomState>();
  hash = Mix(hash, CommandTableFingerprint());
  hash = Mix(hash, static_cast<std::uint64_t>(CloseCause::Count));
  return hash;
}

}  // namespace room_layout
}  // namespace kavo
