// What a service manager sees and steers of the room, where one started the server: that the
// room is ready once it listens, a status line with its address and players, the watchdog's
// sign of life while the relay makes progress, and SIGHUP as "read the settings now". Started
// any other way (a terminal, a container, Windows) none of this does anything.
#pragma once

#include <cstdint>
#include <string>

#include "platform/platform.h"

namespace kavo {

// At the very start of the process: under a service manager, SIGHUP asks for a re-read from
// now on, whatever the settings hold, so that a reload can never end the room.
void PrepareForServiceManager();
// The listener is open on `listen` ("0.0.0.0:443"): the room is ready.
void TellServiceReady(const std::string& listen);
// Where the relay listens now, as the status line words it ("listening on 0.0.0.0:443", or
// why it listens elsewhere or not at all); told at once when the room is ready already.
void TellServiceListening(const std::string& where);
// The start failed (the process ends): why, in the status line.
void TellServiceStartFailed(const std::string& why);
// The players the last hand-over kept, said in the status line from now on.
void TellServiceKept(int kept, bool afterCrash);
// What the status line says of the settings file after the players ("settings file cannot be
// used ..."), from now on; empty: nothing. Told at once when the room is ready, else with it.
void TellServiceSettingsTrouble(const std::string& text);
// Each turn of the accept loop: the status line when the player count changed, and the
// watchdog's sign of life while every relay thread makes progress (none once one is stuck, so
// that the manager restarts a hung room).
void TellServiceProgress();
// The status line of a room that drains, from now on, as the player count changes: how many
// are left. And its last one, once the drain has ended.
void TellServiceDraining();
void TellServiceDrained(const std::string& text);

// ---- The room kept across processes (room_keeper.cpp) ----------------------------------------
// Where a service manager keeps descriptors for the service (it listens: NOTIFY_SOCKET), the
// room is kept there: takes back what it handed to this process, puts the state record in
// force (the one handed back when it can be read, else a fresh one, given to the store), and
// from now on turns a stop request into a hand-over. True when the room is kept. Main thread,
// after the session table's reset and before anything opens a slot.
bool KeepRoomWithServiceManager();
// A listener handed back that listens on `address` and `port` (network byte order), for the
// relay and for the status service; kInvalidSocket when there is none (the status service's
// for another address is let go; the relay's is kept aside, below).
platform::SocketHandle TakeBackListener(std::uint32_t address, std::uint16_t port);
platform::SocketHandle TakeBackStatusListener(std::uint32_t address, std::uint16_t port);
// The relay's listener handed back for another address or port than the settings ask for now,
// kept open and in the store so that the room can stay on it when the new one cannot be had;
// kInvalidSocket when there is none. Let go, it is closed and the store has closed its copy.
platform::SocketHandle PreviousListener();
void LetGoOfPreviousListener();
// Connections handed back by the store, not yet taken into their slots.
int KeptConnections();
// This process ends before taking them into their slots: says so, once, with the cause.
void DropKeptRoom(const std::string& cause);
// Puts `next` in place of the relay's listener *current (closed, and out of the store before
// `next` goes in under the same name).
void ReplaceKeptListener(platform::SocketHandle* current, platform::SocketHandle next);
// Gives a listener to the store, so that connections that come while no process runs wait in
// its queue.
void KeepListener(platform::SocketHandle listener, bool status);
// Takes every connection handed back into its slot and starts its workers, or closes it with a
// line saying why; then one line: how many, and how long the hand-over took.
void ResumeConnections();
// A stop was requested while the room is kept: the accept loop hands the room over instead.
bool HandOverRequested();
// Ends every worker at the end of its pass without closing its connection, leaves the record
// whole, and says so. The process ends afterwards.
void HandOverRoom();
// The room drains: the relay's listener is let go by the store too, so that a newcomer is
// refused at once rather than left in a queue that no process reads. Nothing without a store.
void ForgetListener();
// Copies the server's totals into the record, so that a crash loses no more than a turn's
// worth. Each turn of the accept loop.
void KeepServerFigures();

}  // namespace kavo
