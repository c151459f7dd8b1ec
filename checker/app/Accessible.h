#pragma once

// Installs the accessible interfaces of the window's own controls: the
// folder box as read-only text, the progress bar as a percentage. Call once,
// before the window is shown.
void InstallAccessibleControls();
