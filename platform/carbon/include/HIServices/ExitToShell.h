#pragma once
// Ends the application at once with a success status.

[[noreturn]] void ExitToShell(void);
