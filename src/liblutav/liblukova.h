// The library's exports: the entry that host executables call and the wisp
// agent host's user-interface hook.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// A user-interface entry of the wisp agent's host: called once, without
// arguments, on the host's calling thread.
typedef void (*lukova_ui_invoke)(void);

// Runs the process: the executable's name and the options select the run
// mode. Never returns; the process exits with the mode's status.
__attribute__((visibility("default"), noreturn)) int liblukova_main(int argc, char** argv);

// Registers the user-interface entry (before liblukova_main) and returns it.
__attribute__((visibility("default"))) lukova_ui_invoke SetUIInvoke(lukova_ui_invoke fn);

#ifdef __cplusplus
}
#endif
