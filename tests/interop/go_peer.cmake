# Builds a Go reference peer (GOPATH mode against the Debian Go packages) into the build folder.
#   kyr_add_go_peer(<name> <source.go>) adds target go_<name> and sets <name>_PATH to the binary.
find_program(KYR_GO go)
function(kyr_add_go_peer name source)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${name})
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -E env GO111MODULE=off GOPATH=/usr/share/gocode
            GOCACHE=${CMAKE_BINARY_DIR}/go-cache
            ${KYR_GO} build -o ${out} ${CMAKE_CURRENT_SOURCE_DIR}/${source}
    DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${source}
    COMMENT "go build ${name}")
  add_custom_target(go_${name} DEPENDS ${out})
  set(${name}_PATH ${out} PARENT_SCOPE)
endfunction()
