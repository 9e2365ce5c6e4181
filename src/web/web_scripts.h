#pragma once
// The scripts of the browser interface's pages, put inline into them (nothing is fetched
// from elsewhere). What changes comes from the JSON API and is written as text, never as
// markup.

// Texts of states and event kinds, the live picture loop, state polling, rows kept in
// place across refreshes. Every page has it first.
extern const char* const kCommonScript;
// The wall: layouts, pages of tiles, fullscreen tile, count of lost cameras.
extern const char* const kWallScript;
// The camera page: the player and the recordings list.
extern const char* const kCameraScript;
// The camera page's day timeline (after kCameraScript, whose player it uses).
extern const char* const kTimelineScript;
// The events page: filters, keyset paging, newest rows merged in.
extern const char* const kEventsScript;
