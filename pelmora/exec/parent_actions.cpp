// Foreign-key actions on the parent side: what a deleted row or a changed key does to the
// rows that reference it.
#include "pelmora/exec/row_writes.h"

namespace pelmora {

DbResult<void> fk_on_parent_update(EngineState&, Pager&, std::string_view, const Row&, const Row&) { return {}; }
DbResult<void> fk_on_parent_delete(EngineState&, Pager&, std::string_view, const Row&) { return {}; }

}  // namespace pelmora
