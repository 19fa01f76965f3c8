# Parses every dialog script in a list (tests/powershell/script_list.h) with PowerShell's own
# parser and checks that it is exactly the launcher's three statements, that the prompt is one
# plain string whose value is the prompt for the script's domain, and that it holds no escape
# Windows PowerShell 5.1 lacks. Scripts broken on purpose must be turned down, so that the
# check is shown to catch what it is there for.
#   pwsh -NoProfile -File check_dialog_scripts.ps1 LIST.jsonl [LIST.jsonl...]
using namespace System.Management.Automation.Language
param([Parameter(Mandatory, ValueFromRemainingArguments)][string[]] $Lists)

Set-StrictMode -Version Latest
$ErrorActionPreference = 'Stop'

# The prompt, spelt out here rather than taken from the code under test.
function Get-ExpectedPrompt([string] $Domain) {
    $lineBreak = [string][char]13 + [char]10
    'Which Vimo workspace?' + $lineBreak + $lineBreak +
    'The first part of your address - if you use dorun.' + $Domain + ', enter dorun.' +
    $lineBreak + $lineBreak + 'Leave it blank to sign in from the start.'
}

# Escapes that PowerShell 7 reads but 5.1 takes for the letter alone: `e, and `u{...}.
function Find-NewEscape([string] $Text) {
    for ($i = 0; $i -lt $Text.Length - 1; $i++) {
        if ($Text[$i] -ne '`') { continue }
        $next = $Text[$i + 1]
        if ($next -ceq 'e') { return '`e' }
        if ($next -ceq 'u' -and $i + 2 -lt $Text.Length -and $Text[$i + 2] -eq '{') { return '`u{' }
        $i++  # the escaped character is done with
    }
    return $null
}

function Show([string] $Text) { ConvertTo-Json -Compress -InputObject $Text }

function Test-Command([StatementAst] $Statement, [string] $Text, [int] $Elements) {
    $Statement -is [PipelineAst] -and $Statement.PipelineElements.Count -eq 1 -and
    $Statement.PipelineElements[0] -is [CommandAst] -and
    $Statement.PipelineElements[0].CommandElements.Count -eq $Elements -and
    $Statement.PipelineElements[0].Redirections.Count -eq 0 -and
    $Statement.Extent.Text -ceq $Text
}

function Test-SingleQuoted($Argument, [string] $Value) {
    $Argument -is [StringConstantExpressionAst] -and
    $Argument.StringConstantType -eq [StringConstantType]::SingleQuoted -and $Argument.Value -ceq $Value
}

# The faults of the InputBox assignment, or none.
function Get-AssignmentFaults([StatementAst] $Statement, [string] $Domain) {
    if ($Statement -isnot [AssignmentStatementAst] -or $Statement.Operator -ne [TokenKind]::Equals -or
        $Statement.Left -isnot [VariableExpressionAst] -or $Statement.Left.VariablePath.UserPath -cne 'slug' -or
        $Statement.Right -isnot [CommandExpressionAst] -or $Statement.Right.Redirections.Count -ne 0) {
        return "the second statement is no plain `$slug = ...: $(Show $Statement.Extent.Text)"
    }
    $call = $Statement.Right.Expression
    if ($call -isnot [InvokeMemberExpressionAst] -or -not $call.Static -or
        $call.Expression -isnot [TypeExpressionAst] -or
        $call.Expression.TypeName.FullName -cne 'Microsoft.VisualBasic.Interaction' -or
        $call.Member -isnot [StringConstantExpressionAst] -or $call.Member.Value -cne 'InputBox' -or
        $null -eq $call.Arguments -or $call.Arguments.Count -ne 3) {
        return "the assignment is no call of [Microsoft.VisualBasic.Interaction]::InputBox with three arguments"
    }
    $faults = @()
    $prompt = $call.Arguments[0]
    if ($prompt -is [ExpandableStringExpressionAst]) {
        if ($prompt.NestedExpressions.Count -ne 0) {
            $faults += "the prompt expands $($prompt.NestedExpressions.Count) nested expression(s): " +
                (($prompt.NestedExpressions | ForEach-Object { $_.Extent.Text }) -join ', ')
        }
    } elseif ($prompt -isnot [StringConstantExpressionAst]) {
        $faults += "the prompt is a $($prompt.GetType().Name), not one string: $(Show $prompt.Extent.Text)"
    }
    if (-not $faults -and $prompt.Value -cne (Get-ExpectedPrompt $Domain)) {
        $faults += "the prompt reads $(Show $prompt.Value), not $(Show (Get-ExpectedPrompt $Domain))"
    }
    if (-not (Test-SingleQuoted $call.Arguments[1] 'Vimo') -or -not (Test-SingleQuoted $call.Arguments[2] '')) {
        $faults += "the title and default are not 'Vimo' and ''"
    }
    return $faults
}

# Every way in which `$Script` differs from the launcher's dialog script for `$Domain`.
function Get-Faults([string] $Script, [string] $Domain) {
    $tokens = $null
    $errors = $null
    $ast = [Parser]::ParseInput($Script, [ref] $tokens, [ref] $errors)
    if ($errors.Count -gt 0) {
        return @($errors | ForEach-Object { "parse error $($_.ErrorId) at $($_.Extent.StartOffset): $($_.Message)" })
    }
    $faults = @()
    foreach ($token in $tokens) {
        if ($token.Kind -in [TokenKind]::StringLiteral, [TokenKind]::HereStringLiteral, [TokenKind]::Comment) { continue }
        $escape = Find-NewEscape $token.Text
        if ($escape) { $faults += "the token $(Show $token.Text) holds $escape, which Windows PowerShell 5.1 lacks" }
    }
    if ($ast.ParamBlock -or $ast.BeginBlock -or $ast.ProcessBlock -or $ast.DynamicParamBlock -or
        ($ast.PSObject.Properties['CleanBlock'] -and $ast.CleanBlock) -or $ast.UsingStatements.Count -or
        $null -eq $ast.EndBlock -or $ast.EndBlock.Traps) {
        return $faults + 'the script has blocks other than its statements'
    }
    $statements = $ast.EndBlock.Statements
    if ($statements.Count -ne 3) {
        return $faults + "$($statements.Count) statements, not 3: " +
            (($statements | ForEach-Object { Show $_.Extent.Text }) -join ' | ')
    }
    if (-not (Test-Command $statements[0] 'Add-Type -AssemblyName Microsoft.VisualBasic' 3)) {
        $faults += "the first statement is $(Show $statements[0].Extent.Text)"
    }
    $faults += @(Get-AssignmentFaults $statements[1] $Domain)
    if (-not (Test-Command $statements[2] 'Write-Output $slug' 2) -or
        $statements[2].PipelineElements[0].CommandElements[1] -isnot [VariableExpressionAst]) {
        $faults += "the third statement is $(Show $statements[2].Extent.Text)"
    }
    return $faults
}

$accepted = 0
$rejected = 0
$failures = 0
foreach ($list in $Lists) {
    foreach ($line in [IO.File]::ReadAllLines($list)) {
        if (-not $line) { continue }
        $case = ConvertFrom-Json -InputObject $line
        $faults = @(Get-Faults $case.script $case.domain)
        if (-not $case.fault) {
            if ($faults.Count -eq 0) {
                $accepted++
                Write-Output "ok      $($case.name): $(Show $case.domain)"
            } else {
                $failures++
                Write-Output "FAILED  $($case.name): $(Show $case.domain)"
                Write-Output "        script: $(Show $case.script)"
                $faults | ForEach-Object { Write-Output "        $_" }
            }
        } elseif ($faults.Count -gt 0) {
            $rejected++
            Write-Output "ok      $($case.name): rejected: $($faults[0])"
        } else {
            $failures++
            Write-Output "FAILED  $($case.name): the broken script passed: $(Show $case.script)"
        }
    }
}

Write-Output "PowerShell $($PSVersionTable.PSVersion): $accepted scripts passed, $rejected broken scripts turned down, $failures failures"
if ($accepted -eq 0 -or $rejected -eq 0) {
    Write-Output 'FAILED  the lists hold no script to pass, or none broken on purpose'
    exit 1
}
exit ([int]($failures -gt 0))
