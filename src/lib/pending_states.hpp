#pragma once
// The managed states the shell registers at start-up for subsystems whose code
// is not in this build yet. Each is an empty placeholder with the type name the
// subsystem will own; when a subsystem's code starts, its state moves to that
// subsystem's folder and leaves this file, and run.cpp includes it from there.
// (none at present)
