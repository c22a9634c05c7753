// The frozen state: the whole macro state written to a text file at the
// end of a run and reloaded at the start of another.
#pragma once

void produce_frozen_state(const char *name);
void reload_frozen_state(const char *name);
